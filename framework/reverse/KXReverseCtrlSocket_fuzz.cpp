// Fuzz target: the reverse-control stream cut into frames and acted on, with
// arbitrary read boundaries; the events go to an injector that drops them.
// The buffer must stay bounded whatever arrives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/run_loop.h"
#include "log/ZWNLog.h"
#include "platform/event_injector.h"
#include "platform/screen.h"
#include "reverse/KXReverseCtrlSocket.h"
#include "testing/fake_screen.h"

namespace {
struct DroppingInjector : kx::platform::EventInjector {
  void post(const kx::platform::InputEvent&) override {}
  std::optional<std::string> activeWindowClass() override { return std::nullopt; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    ZWNLog::enableZWNLog(false);  // every frame logs several lines: the fuzzer would mostly write logs
    kx::platform::setEventInjectorForTesting(std::make_shared<DroppingInjector>());
    auto screens = std::make_shared<kx::testing::FakeScreenSystem>();
    kx::platform::Screen s;
    s.width = 1920;
    s.height = 1080;
    screens->screenList = {s};
    kx::platform::setScreenSystemForTesting(screens);
    // A click's release is due 100 ms later on the main run loop: on virtual
    // time it is let run within the same input, so no input leaves work (and
    // memory) behind for the fuzzer's leak check to chase.
    kx::RunLoop::main().setVirtualTime(true);
    return true;
  }();
  (void)ready;
  static auto sock = std::make_shared<KXReverseCtrlSocket>();
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 32;
  data += 1, size -= 1;
  // The fuzzer's thread stands in for the serial queue: nothing else uses
  // this socket, and a hop per input would cost more than the parsing.
  // Each input starts as a new connection does: what one input leaves in the
  // buffer or the touch state must not change how the next is read, or a
  // finding would not replay from its own input.
  sock->resetTouchState();
  for (size_t off = 0; off < size; off += chunk) {
    const size_t n = off + chunk <= size ? chunk : size - off;
    sock->takeApartForPacketFromData(kx::Bytes(data + off, data + off + n));
    if (sock->bufferedByteCount() > 4 + 127 + 32) abort();
  }
  kx::RunLoop::main().advance(0.2);
  return 0;
}
