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
// connection closes and no read follows). Then what each dispatched message
// did, by the state it met: while waiting for the registration's reply, the
// first message that is not a request of the receiver is that reply: it
// reaches the connection delegate with its body when its status passed, is
// not answered, and ends the wait; a request of the receiver, and every
// message once nothing is awaited, is answered when its status passed (the
// answers stay queued) and, when its head is a "POST /corvex-event", reaches
// the control delegate as a known state. A reply "HTTP/1.1 200" always passes
// and "HTTP/1.1 453" never does. A framing error closes the connection, which
// drops the queued answers and the wait.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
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
  std::vector<std::optional<kx::Value>> registrationReplies;  // their bodies
  void corvexBaseSocketOnError(ZWCorvexBaseSocket&, const kx::Error& error) override {
    if (error.code == -2305) ++verifyFailures;
    if (error.code == ZWCorvexFramingErrorCode) ++framingErrors;
  }
  void corvexReverseSocketReverseReply(ZWCorvexReverseSocket&, const std::optional<kx::Value>& body) override {
    registrationReplies.push_back(body);
  }
  void corvexReverseSocketPlayState(ZWCorvexReverseSocket&, ZWCorvexPlayState state) override {
    if (state > ZWCorvexPlayStateEnded) std::abort();
    ++states;
  }
};

// The socket as the read path leaves it: what it dispatched and whether each
// passed the status check, and a session key set as the end of pairing sets
// one.
struct ObservedSocket : ZWCorvexReverseSocket {
  std::vector<kx::Bytes> dispatched;
  std::vector<bool> passed;
  bool parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) override {
    dispatched.push_back(data->data);
    const bool ok = ZWCorvexReverseSocket::parseSingleData(data);
    passed.push_back(ok);
    return ok;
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

bool startsWith(const kx::Bytes& m, std::string_view prefix, bool anyCase = false) {
  if (m.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const int a = m[i], b = static_cast<unsigned char>(prefix[i]);
    if (anyCase ? std::tolower(a) != std::tolower(b) : a != b) return false;
  }
  return true;
}

// What the dispatched messages must have done, met in the state the input
// chose; see the file's head.
struct Dispatch {
  std::vector<std::optional<kx::Value>> registrationReplies;
  size_t answers = 0, states = 0;
  bool awaiting;
};

Dispatch dispatchOf(const ObservedSocket& sock, bool awaitingRegistration, bool framingError) {
  Dispatch d{{}, 0, 0, awaitingRegistration};
  constexpr std::string_view mark("POST /corvex-event");
  for (size_t i = 0; i < sock.dispatched.size(); ++i) {
    const kx::Bytes& m = sock.dispatched[i];
    const bool passed = sock.passed[i];
    const auto head = ZWNSDataFactory::getHeadStrInHttpCompletePackage(ZWByteView(m));
    if (startsWith(m, "HTTP/1.1 200 ") && !passed) std::abort();
    if (startsWith(m, "HTTP/1.1 453 ") && head && passed) std::abort();
    const bool request = !m.empty() && !startsWith(m, "HTTP/", true) && !startsWith(m, "RTSP/", true);
    if (d.awaiting && !request) {
      if (passed) d.registrationReplies.push_back(ZWNSDataFactory::getBodyObjInHttpCompletePackage(ZWByteView(m)));
      d.awaiting = false;
      continue;
    }
    if (!passed) continue;
    ++d.answers;
    if (head.value_or("").find(mark) != std::string::npos) ++d.states;
  }
  if (framingError) d.answers = 0, d.awaiting = false;  // the connection closed
  return d;
}

// Bodies compared by their printed form, in which a NaN equals itself.
bool sameBodies(const std::vector<std::optional<kx::Value>>& a, const std::vector<std::optional<kx::Value>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].has_value() != b[i].has_value()) return false;
    if (a[i] && a[i]->description() != b[i]->description()) return false;
  }
  return true;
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
  sock->passed.clear();
  delegates->states = delegates->verifyFailures = delegates->framingErrors = 0;
  delegates->registrationReplies.clear();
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
  const Dispatch dispatch = dispatchOf(*sock, awaitingRegistration, expected.framingError);
  if (!sameBodies(delegates->registrationReplies, dispatch.registrationReplies)) std::abort();
  if (sock->writeSingleDataQueueCount() != dispatch.answers) std::abort();
  if (delegates->states != dispatch.states) std::abort();
  if (sock->waitReplyTag != (dispatch.awaiting ? 600 : 0)) std::abort();
  return 0;
}
