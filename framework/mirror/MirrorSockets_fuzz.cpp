// Fuzz target: a receiver's replies reaching the older mirror socket
// (MirrorVideoSocket) through its own read path (socketDidReadData,
// handleMessage) on a connected local socket pair, in reads of a size the
// input chooses. Each input is a new connection on the run loop's thread.
// The stream.xml decoder also reads the whole input as one message (no head
// end, stray bodies), which its read path never hands it.
//
// Input: byte 0, bits 0-6 the read size (1 + value % 97), bit 7 the stream.xml
// request answered already (the client waits for the answer to "stream",
// which it ignores); the rest is what the receiver sends.
//
// After every read the socket must agree with a model that cuts the same reads
// into messages with a framer of its own (kx::testing::ReplyFramingModel, not
// the socket's RaopMessageFramer, so that a framing fault shows): the first message answers stream.xml
// (the delegate hears its dictionary, or none, and "stream" is asked for),
// later ones are ignored, a message past the bound closes the connection, and
// once closed nothing more is read. Once the reads are done the delegate hears
// the disconnect of a closed connection, once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/run_loop.h"
#include "base/settings.h"
#include "log/ZWNLog.h"
#include "mirror/MirrorSockets.h"
#include "platform/async_socket.h"
#include "testing/reply_framing_model.h"
#include "testing/test_env.h"

namespace {

constexpr size_t kMaxMessage = 8192;  // small, so the bound is reached often

struct Recorder : MirrorVideoSocketDelegate {
  int canSend = 0, disconnects = 0;
  std::optional<kx::Dictionary> dic;
  void canSendVideoDataMirrorVideoSocket(MirrorVideoSocket&, const std::optional<kx::Dictionary>& d) override {
    ++canSend;
    dic = d;
  }
  void disconnect(MirrorVideoSocket&) override { ++disconnects; }
};

struct Model {
  kx::testing::ReplyFramingModel framer{"HTTP/1", kMaxMessage};
  std::string command = "stream.xml";
  bool connected = true;
  int canSend = 0;
  std::optional<kx::Dictionary> dic;

  void read(const kx::Bytes& data) {
    framer.append(data);
    while (auto message = framer.next()) {
      if (command != "stream.xml") continue;
      dic = MirrorVideoSocket::streamXmlAnswer(*message);
      ++canSend;
      command = "stream";
    }
    if (framer.failed()) connected = false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kx::testing::ScopedSettingsRoot settings;  // the bound below is a setting
  static const bool ready = [] {
    ZWNLog::enableZWNLog(false);  // decoding failures would drown the output
    kx::Settings::suite(kx::kProtocolSettingsDomain).set("raop.maxMessageLength", kx::Value(int64_t(kMaxMessage)));
    kx::RunLoop::main().setVirtualTime(true);  // no write time-out depends on how fast an input ran
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const size_t chunk = 1 + (data[0] & 0x7F) % 97;
  const bool answered = (data[0] & 0x80) != 0;
  data += 1, size -= 1;
  (void)MirrorVideoSocket::streamXmlAnswer(std::string(reinterpret_cast<const char*>(data), size));

  auto rec = std::make_shared<Recorder>();
  std::shared_ptr<MirrorVideoSocket> video;
  std::shared_ptr<kx::AsyncSocket> sock, peer;
  Model model;
  auto& loop = kx::RunLoop::main();
  loop.sync([&] {
    video = std::make_shared<MirrorVideoSocket>();
    video->delegate = rec;
    auto pair = kx::AsyncSocket::createConnectedPair(video, {});
    if (!pair) std::abort();
    sock = pair->first, peer = pair->second;
    video->adoptConnectedSocketForTesting(sock);
    video->socketDidConnectToHost(*sock, "127.0.0.1", 7100);
    if (video->sendCommand != "stream.xml") std::abort();
    if (answered) video->sendCommand = model.command = "stream";
    for (size_t off = 0; off < size && sock->isConnected(); off += chunk) {
      const size_t n = off + chunk <= size ? chunk : size - off;
      const kx::Bytes piece(data + off, data + off + n);
      video->socketDidReadData(*sock, piece, 0);
      model.read(piece);
      if (video->sendCommand != model.command || video->isConnect() != model.connected ||
          rec->canSend != model.canSend || rec->dic != model.dic)
        std::abort();
    }
  });
  // The closed connection's disconnect was posted to the loop before this.
  loop.sync([&] {
    if (rec->disconnects != (model.connected ? 0 : 1)) std::abort();
    video.reset();
    sock.reset();
    peer.reset();
  });
  // Closing the pair ended the read it had waiting, whose handler is posted:
  // let it run, so that the input leaves nothing behind for the leak check.
  loop.drain();
  return 0;
}
