// Fuzz target: the reverse-control stream cut into frames and acted on, with
// arbitrary read boundaries; the events go to an injector that drops them.
// The buffer must stay bounded whatever arrives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/run_loop.h"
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
    kx::platform::setEventInjectorForTesting(std::make_shared<DroppingInjector>());
    auto screens = std::make_shared<kx::testing::FakeScreenSystem>();
    kx::platform::Screen s;
    s.width = 1920;
    s.height = 1080;
    screens->screenList = {s};
    kx::platform::setScreenSystemForTesting(screens);
    return true;
  }();
  (void)ready;
  static auto sock = std::make_shared<KXReverseCtrlSocket>();
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 32;
  data += 1, size -= 1;
  sock->controlScoketQueue().sync([&] {
    for (size_t off = 0; off < size; off += chunk) {
      const size_t n = off + chunk <= size ? chunk : size - off;
      sock->takeApartForPacketFromData(kx::Bytes(data + off, data + off + n));
      if (sock->bufferedByteCount() > 4 + 127 + 32) abort();
    }
  });
  return 0;
}
