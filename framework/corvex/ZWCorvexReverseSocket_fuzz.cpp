// Fuzz target: the media player's reverse connection receiving arbitrary bytes
// with arbitrary read boundaries, while registered (no request in flight) or
// waiting for the registration's reply: every message is cut, its status
// checked and dispatched, a "POST /corvex-event" read as a play state and
// answered. The delegate hears a known state, and never more states than the
// input holds event requests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "corvex/ZWCorvexReverseSocket.h"
#include "log/ZWNLog.h"
#include "testing/test_env.h"

namespace {
struct Delegates : ZWCorvexReverseSocketConnectionDelegate, ZWCorvexReverseSocketControlDelegate {
  size_t states = 0;
  void corvexReverseSocketReverseReply(ZWCorvexReverseSocket&, const std::optional<kx::Value>&) override {}
  void corvexReverseSocketPlayState(ZWCorvexReverseSocket&, ZWCorvexPlayState state) override {
    if (state > ZWCorvexPlayStateEnded) std::abort();
    ++states;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The answers carry the client's identity, which is made once and kept in
  // the settings: keep those out of the user's own.
  static kx::testing::ScopedSettingsRoot settings;
  static bool quiet = (ZWNLog::enableZWNLog(false), true);  // a line per message would drown the output
  (void)quiet;
  static auto delegates = std::make_shared<Delegates>();
  static auto sock = [] {
    auto s = std::make_shared<ZWCorvexReverseSocket>();
    s->connectionDelegate = delegates;
    s->controlDelegate = delegates;
    return s;
  }();
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 97;
  const bool awaitingRegistration = (data[0] & 0x80) != 0;
  data += 1, size -= 1;
  sock->cleanAllParam();
  sock->waitReplyTag = awaitingRegistration ? 600 : 0;
  delegates->states = 0;
  for (size_t off = 0; off < size; off += chunk) {
    const size_t n = off + chunk <= size ? chunk : size - off;
    sock->takeApartForPacketFromData(kx::Bytes(data + off, data + off + n));
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size), mark("POST /corvex-event");
  size_t events = 0;
  for (size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1)) ++events;
  if (delegates->states > events) std::abort();
  return 0;
}
