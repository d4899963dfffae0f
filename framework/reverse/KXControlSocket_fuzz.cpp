// Fuzz target: the older control client's stream of 40-byte records cut with
// arbitrary read boundaries and acted on as gestures, with or without a
// presentation application in front; the events go to an injector that drops
// them. Each input starts from a fresh connection (the end of the previous
// one releases what it held), and the buffer keeps less than one record.
// Time is virtual, so an input replays the same way each time. It stands
// still within an input, or (first byte's bit 6) moves on by a tenth of a
// second per record, so that holds and gaps reach right clicks and the
// double-click limit; that costs a trip to the run loop per read of records.
// First byte: bits 0-5 the read size - 1, bit 6 time moving, bit 7 a
// presentation in front.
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
    // A click's release is due 100 ms later on the main run loop: it runs
    // within the same input, so no input leaves work (and memory) behind for
    // the fuzzer's leak check to chase.
    kx::RunLoop::main().setVirtualTime(true);
    return dropping;
  }();
  static auto sock = std::make_shared<KXControlSocket>();
  static auto transport = kx::AsyncSocket::create({}, kx::RunLoop::main());
  if (size < 1) return 0;
  const size_t chunk = 1 + (data[0] & 0x3F);
  const bool timeMoves = (data[0] & 0x40) != 0;
  injector->presentation = (data[0] & 0x80) != 0;
  data += 1, size -= 1;
  sock->socketDidDisconnect(*transport, std::nullopt);  // the previous input's connection ends
  sock->controlScoketQueue().sync([&] {
    for (size_t off = 0; off < size; off += chunk) {
      const size_t n = off + chunk <= size ? chunk : size - off;
      const size_t records = (sock->bufferedByteCount() + n) / kKXControlRecordSize;
      sock->takeApartForPacketFromData(kx::Bytes(data + off, data + off + n));
      if (sock->bufferedByteCount() >= kKXControlRecordSize) std::abort();
      if (timeMoves && records > 0) kx::RunLoop::main().advance(0.1 * double(records));
    }
  });
  // Past a click's release, and past the double-click gap, so that a click
  // of this input never pairs with one of the next.
  kx::RunLoop::main().advance(1.0);
  kx::RunLoop::main().drain();
  return 0;
}
