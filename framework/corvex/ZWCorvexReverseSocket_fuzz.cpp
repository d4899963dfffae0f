// Fuzz target: the media player's reverse connection receiving arbitrary bytes
// through its own read path (socketDidReadData, takeApartForPacketFromData,
// parseSingleData) in reads of a size the input chooses, while registered (no
// request in flight) or waiting for the registration's reply, and with or
// without a session key: with one, the bytes are encrypted frames that are
// checked and decrypted before they are read. Every message is cut, its
// status checked and dispatched, a "POST /corvex-event" read as a play state
// and answered. Each input starts as a new connection does, on the fuzzer's
// thread (nothing else uses this socket, and it is never connected, so the
// answers stay queued).
//
// Input: byte 0, bits 0-5 the read size (1 + value; 63 reads the whole input
// at once), bit 6 a session key set, bit 7 waiting for the registration's
// reply; the rest is what the receiver sends. The key is kSessionKey with
// kSessionNonce in both directions; the encrypted seeds are made with it by
// the reference receiver's own cipher (ZWCorvexReverseSocket_fuzz_seeds.py).
//
// Checked: the messages dispatched are exactly those a cutter of their own,
// and with a key a cipher of its own, take from the whole input: every frame
// up to the first that fails its check (reported once as -2305, nothing read
// after it) or one whose length is out of bounds (reported once as -2306, the
// connection closes and no read follows). The delegate hears a known state,
// and never more states than the dispatched messages hold event requests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "corvex/ZWAnalysis.h"
#include "corvex/ZWCorvexReverseSocket.h"
#include "crypto/ZWSslWrapperTool.h"
#include "log/ZWNLog.h"
#include "platform/async_socket.h"
#include "testing/test_env.h"

namespace {

constexpr uint8_t kSessionKey[32] = {0x43, 0x6f, 0x72, 0x76, 0x65, 0x78, 0x20, 0x66, 0x75, 0x7a, 0x7a,
                                     0x20, 0x73, 0x65, 0x73, 0x73, 0x69, 0x6f, 0x6e, 0x20, 0x6b, 0x65,
                                     0x79, 0x20, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37};  // "Corvex fuzz session key 01234567"
constexpr uint8_t kSessionNonce[8] = {'n', 'o', 'n', 'c', 'e', '0', '0', '1'};

struct Delegates : ZWCorvexReverseSocketConnectionDelegate, ZWCorvexReverseSocketControlDelegate {
  size_t states = 0, verifyFailures = 0, framingErrors = 0;
  void corvexBaseSocketOnError(ZWCorvexBaseSocket&, const kx::Error& error) override {
    if (error.code == -2305) ++verifyFailures;
    if (error.code == ZWCorvexFramingErrorCode) ++framingErrors;
  }
  void corvexReverseSocketReverseReply(ZWCorvexReverseSocket&, const std::optional<kx::Value>&) override {}
  void corvexReverseSocketPlayState(ZWCorvexReverseSocket&, ZWCorvexPlayState state) override {
    if (state > ZWCorvexPlayStateEnded) std::abort();
    ++states;
  }
};

// The socket as the read path leaves it: what it dispatched, and a session key
// set as the end of pairing sets one.
struct ObservedSocket : ZWCorvexReverseSocket {
  std::vector<kx::Bytes> dispatched;
  bool parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) override {
    dispatched.push_back(data->data);
    return ZWCorvexReverseSocket::parseSingleData(data);
  }
  void setSessionKey() {
    ecrypt_ctx = ssl_chacha_setup(kSessionKey, 32, kSessionNonce);
    decrypt_ctx = ssl_chacha_setup(kSessionKey, 32, kSessionNonce);
    if (!ecrypt_ctx || !decrypt_ctx) std::abort();
  }
};

// What the read path must take from the whole input.
struct Expected {
  std::vector<kx::Bytes> messages;
  bool verifyFailure = false, framingError = false;
};

Expected plainMessages(const uint8_t* data, size_t size) {
  Expected e;
  ZWCorvexMessageCutter cutter;
  cutter.append(data, size);
  for (;;) {
    std::shared_ptr<ZWWriteSingleData> message;
    auto status = cutter.next(false, message);
    if (status == ZWCorvexMessageCutter::Status::NeedMore) break;
    if (status == ZWCorvexMessageCutter::Status::Malformed) {
      e.framingError = true;
      break;
    }
    e.messages.push_back(message->data);
  }
  return e;
}

// Frames are a little-endian 32-bit length n, n encrypted bytes, a 16-byte tag.
Expected decryptedMessages(const uint8_t* data, size_t size) {
  Expected e;
  const int64_t limit = ZWCorvexFramingLimits::fromSettings().maxMessageLength;
  ssl_chacha_ctx* cipher = ssl_chacha_setup(kSessionKey, 32, kSessionNonce);
  for (size_t at = 0; size - at >= 4 + 16;) {
    const uint8_t* p = data + at;
    const int32_t n = static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    if (n < 0 || n > limit) {
      e.framingError = true;
      break;
    }
    if (size - at < 4 + size_t(n) + 16) break;
    kx::Bytes text(p + 4, p + 4 + n);
    if (ssl_chacha_decrypt(cipher, text.data(), n, p + 4 + n) != 0) {
      e.verifyFailure = true;
      break;
    }
    e.messages.push_back(std::move(text));
    at += 4 + size_t(n) + 16;
  }
  ssl_chacha_cleanup(cipher);
  return e;
}

size_t eventRequests(const std::vector<kx::Bytes>& messages) {
  constexpr std::string_view mark("POST /corvex-event");
  size_t events = 0;
  for (const auto& m : messages) {
    const std::string_view text(reinterpret_cast<const char*>(m.data()), m.size());
    for (size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1)) ++events;
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The answers carry the client's identity, which is made once and kept in
  // the settings: keep those out of the user's own.
  static kx::testing::ScopedSettingsRoot settings;
  static bool quiet = (ZWNLog::enableZWNLog(false), true);  // a line per message would drown the output
  (void)quiet;
  static auto delegates = std::make_shared<Delegates>();
  static auto sock = [] {
    auto s = std::make_shared<ObservedSocket>();
    s->connectionDelegate = delegates;
    s->controlDelegate = delegates;
    return s;
  }();
  static auto transport = kx::AsyncSocket::create({});  // never connected: the read path asks no more of it
  if (size < 1) return 0;
  const size_t chunk = (data[0] & 0x3F) == 0x3F ? size : 1 + (data[0] & 0x3F);
  const bool encrypted = (data[0] & 0x40) != 0;
  const bool awaitingRegistration = (data[0] & 0x80) != 0;
  data += 1, size -= 1;

  sock->cleanAllParam();
  if (encrypted) sock->setSessionKey();
  sock->waitReplyTag = awaitingRegistration ? 600 : 0;
  sock->dispatched.clear();
  delegates->states = delegates->verifyFailures = delegates->framingErrors = 0;
  for (size_t off = 0; off < size && delegates->framingErrors == 0; off += chunk) {
    // After a framing error the connection is closed: no read follows it.
    const size_t n = off + chunk <= size ? chunk : size - off;
    sock->socketDidReadData(*transport, kx::Bytes(data + off, data + off + n), 0);
  }
  const Expected expected = encrypted ? decryptedMessages(data, size) : plainMessages(data, size);
  if (sock->dispatched != expected.messages) std::abort();
  if (delegates->verifyFailures != (expected.verifyFailure ? 1u : 0u)) std::abort();
  if (delegates->framingErrors != (expected.framingError ? 1u : 0u)) std::abort();
  if (delegates->states > eventRequests(sock->dispatched)) std::abort();
  return 0;
}
