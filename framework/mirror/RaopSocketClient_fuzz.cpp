// Fuzz target: a receiver's RTSP replies reaching RaopSocketClient through its
// own read path (socketDidReadData, handleMessage, handleReply) on a connected
// local socket pair, in reads of a size the input chooses. Each input is a new
// connection on the run loop's thread, with time standing still (virtual), so
// it replays the same way each time.
//
// Input: byte 0, bits 0-6 the read size (1 + value % 97), bit 7 the client
// casts already (isOccupyCast); byte 1, bits 0-2 the reply the client waits
// for first (0 stream, 1 info, 2 announce, 3 audio set-up, 4 video set-up,
// 5 record, 6 set-parameter, 7 options); the rest is what the receiver sends.
//
// After every read the client must agree with a model that cuts the same reads
// into messages with a framer of its own (kx::testing::ReplyFramingModel, not
// the client's RaopMessageFramer, so that a framing fault shows): a 453 reply is the busy status
// ("occupied NO" and the connection closes), a 310 the occupied one ("occupied
// YES" and it closes) unless the client casts already, when it is read as the
// stream reply; any other message answers the request in flight and the next
// request follows; a message past the bound closes the connection; nothing is
// read once it is closed. The stream and audio set-up replies reach the
// delegate when they carry a dictionary or ports (always port numbers), the
// info reply's display size lands in the settings. Once the reads are done,
// the delegate hears the disconnect of a closed connection, once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/run_loop.h"
#include "base/settings.h"
#include "log/ZWNLog.h"
#include "mirror/RaopSocketClient.h"
#include "platform/async_socket.h"
#include "testing/reply_framing_model.h"
#include "testing/test_env.h"

namespace {

constexpr size_t kMaxMessage = 8192;  // small, so the bound is reached often
const char* const kSteps[] = {"stream", "info", "announce", "setupAudio", "setupVideo", "record", "setParameter", "options"};
constexpr size_t kOptions = 7;  // nothing follows the keep-alive's reply

struct Recorder : RaopSocketClientDelegate {
  std::vector<std::string> events;
  void disconnect(RaopSocketClient&) override { events.push_back("disconnect"); }
  void responseStreamInfoDic(RaopSocketClient&, const kx::Dictionary&) override { events.push_back("stream info"); }
  void responseAudioInfoDic(RaopSocketClient&, const kx::Dictionary& ports) override {
    for (const auto& [key, value] : ports)
      if (!value.isInteger() || *value.asInteger() < 0 || *value.asInteger() > 65535) std::abort();
    events.push_back("audio info");
  }
  void responseCastingOccupy(RaopSocketClient&, bool occupied) override {
    events.push_back(occupied ? "occupied YES" : "occupied NO");
  }
};

// What the client should have done with the messages the reads completed.
struct Model {
  kx::testing::ReplyFramingModel framer{"RTSP/", kMaxMessage};
  size_t step = 0;
  bool connected = true;
  bool occupyCast = false;
  std::vector<std::string> events;
  std::optional<std::pair<int64_t, int64_t>> displaySize;  // the last info reply's, within one read

  void reply(size_t at, const std::string& message) {
    if (at == 0 && RaopSocketClient::streamInfoOfReply(message)) events.push_back("stream info");
    if (at == 1)
      if (auto size = RaopSocketClient::displaySizeOfReply(message)) displaySize = size;
    if (at == 3 && RaopSocketClient::audioPortsOfReply(message)) events.push_back("audio info");
    step = at < kOptions ? at + 1 : kOptions;
  }
  // Runs after the client has read the same bytes, so that the settings it
  // wrote can be checked.
  void read(const kx::Bytes& data) {
    displaySize.reset();
    framer.append(data);
    while (connected) {
      auto message = framer.next();
      if (!message) break;
      if (message->find("RTSP/1.0 453") != std::string::npos) {
        events.push_back("occupied NO");
        connected = false;
      } else if (message->find("RTSP/1.0 310") != std::string::npos && !occupyCast) {
        events.push_back("occupied YES");
        connected = false;
      } else if (message->find("RTSP/1.0 310") != std::string::npos) {
        reply(0, *message);
      } else {
        reply(step, *message);
      }
    }
    if (connected && framer.failed()) connected = false;
    if (displaySize) {
      auto& defaults = kx::Settings::standard();
      if (defaults.integer("recorderWidth") != displaySize->first ||
          defaults.integer("recorderHeight") != displaySize->second)
        std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The info reply's display size is written to the settings: keep those out
  // of the user's own.
  static kx::testing::ScopedSettingsRoot settings;
  static const bool ready = [] {
    ZWNLog::enableZWNLog(false);  // the refusals would drown the output and the speed
    kx::Settings::suite(kx::kProtocolSettingsDomain).set("raop.maxMessageLength", kx::Value(int64_t(kMaxMessage)));
    // The keep-alive and the write time-outs are timers: on virtual time they
    // stand still, so no input depends on how fast it ran.
    kx::RunLoop::main().setVirtualTime(true);
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  const size_t chunk = 1 + (data[0] & 0x7F) % 97;
  Model model;
  model.occupyCast = (data[0] & 0x80) != 0;
  const size_t start = data[1] & 7;
  data += 2, size -= 2;

  auto rec = std::make_shared<Recorder>();
  std::shared_ptr<RaopSocketClient> client;
  std::shared_ptr<kx::AsyncSocket> sock, peer;
  auto& loop = kx::RunLoop::main();
  loop.sync([&] {
    client = std::make_shared<RaopSocketClient>();
    client->delegate = rec;
    client->isOccupyCast = model.occupyCast;
    auto pair = kx::AsyncSocket::createConnectedPair(client, {});
    if (!pair) std::abort();
    sock = pair->first, peer = pair->second;
    client->adoptConnectedSocketForTesting(sock, "127.0.0.1");
    client->socketDidConnectToHost(*sock, "127.0.0.1", 7000);
    client->sendCommand = kSteps[start];
    model.step = start;
    for (size_t off = 0; off < size && sock->isConnected(); off += chunk) {
      const size_t n = off + chunk <= size ? chunk : size - off;
      const kx::Bytes piece(data + off, data + off + n);
      client->socketDidReadData(*sock, piece, 0);
      model.read(piece);
      if (client->sendCommand != kSteps[model.step] || client->isConnect() != model.connected ||
          rec->events != model.events)
        std::abort();
    }
  });
  // The closed connection's disconnect was posted to the loop before this.
  loop.sync([&] {
    if (!model.connected) model.events.push_back("disconnect");
    if (rec->events != model.events) std::abort();
    client.reset();
    sock.reset();
    peer.reset();
  });
  // Closing the pair ended the read it had waiting, whose handler is posted:
  // let it run, so that the input leaves nothing behind for the leak check.
  loop.drain();
  return 0;
}
