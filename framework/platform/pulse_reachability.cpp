/*
 * Connects a throwaway PulseAudio context on a private main loop and drives that loop by hand
 * until the context is ready, fails or the time-out passes. The context and the loop are both
 * freed before the function returns.
 */
#include "platform/pulse_reachability.h"

#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <chrono>

namespace kx::platform {

bool pulseAudioReachable(double timeoutSeconds, const char* server) {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return false;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "KXDeskbeamWork");
  bool ready = false;
  // PA_CONTEXT_NOAUTOSPAWN keeps libpulse from starting a server when none answers; a null server
  // lets libpulse pick its default.
  if (ctx && pa_context_connect(ctx, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      const pa_context_state_t s = pa_context_get_state(ctx);
      if (s == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(s)) break;
      // Wait at most 50 ms per round so the deadline holds.
      if (pa_mainloop_prepare(loop, 50000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) break;
    }
    pa_context_disconnect(ctx);
  }
  if (ctx) pa_context_unref(ctx);
  pa_mainloop_free(loop);
  return ready;
}

}  // namespace kx::platform
