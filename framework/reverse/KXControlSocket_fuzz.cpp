// Fuzz target: the older control client's stream of 40-byte records cut with
// arbitrary read boundaries and acted on as gestures, with or without a
// presentation application in front; the events go to an injector that drops
// them. Each input starts from a fresh connection (the end of the previous
// one releases what it held), and the buffer keeps less than one record.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/run_loop.h"
#include "log/ZWNLog.h"
#include "platform/async_socket.h"
#include "platform/event_injector.h"
#include "platform/screen.h"
#include "reverse/KXControlSocket.h"
#include "testing/fake_screen.h"

namespace {
struct DroppingInjector : kx::platform::EventInjector {
  std::atomic<bool> presentation{false};
  void post(const kx::platform::InputEvent&) override {}
  std::optional<std::string> activeWindowClass() override {
    return presentation ? std::optional<std::string>("wpp") : std::nullopt;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto injector = [] {
    ZWNLog::enableZWNLog(false);  // a line per record would drown the output and the speed
    auto dropping = std::make_shared<DroppingInjector>();
    kx::platform::setEventInjectorForTesting(dropping);
    auto screens = std::make_shared<kx::testing::FakeScreenSystem>();
    kx::platform::Screen s;
    s.width = 1920;
    s.height = 1080;
    screens->screenList = {s};
    kx::platform::setScreenSystemForTesting(screens);
    return dropping;
  }();
  static auto sock = std::make_shared<KXControlSocket>();
  static auto transport = kx::AsyncSocket::create({}, kx::RunLoop::main());
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 97;
  injector->presentation = (data[0] & 0x80) != 0;
  data += 1, size -= 1;
  sock->socketDidDisconnect(*transport, std::nullopt);  // the previous input's connection ends
  sock->controlScoketQueue().sync([&] {
    for (size_t off = 0; off < size; off += chunk) {
      const size_t n = off + chunk <= size ? chunk : size - off;
      sock->takeApartForPacketFromData(kx::Bytes(data + off, data + off + n));
      if (sock->bufferedByteCount() >= kKXControlRecordSize) std::abort();
    }
  });
  return 0;
}
