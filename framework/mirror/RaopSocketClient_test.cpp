// The older RAOP client against a scripted RTSP server on loopback: the whole
// request sequence byte for byte, two replies in one read, the 453 and 310
// refusals, the keep-alive on virtual time, and the bounded receive buffer.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "base/host_info.h"
#include "base/run_loop.h"
#include "base/settings.h"
#include "base/value_codec.h"
#include "log/ZWNLog.h"
#include "mirror/MirrorSockets.h"
#include "mirror/RaopSocketClient.h"
#include "testing/test_env.h"

namespace {

// The main run loop. The helpers reach client, server and recorder state through loop().sync, so
// reads and writes happen on the loop's thread.
kx::RunLoop& loop() { return kx::RunLoop::main(); }

// Runs pred on the loop about once a millisecond, for up to ms tries (about 20 s by default). On
// time-out it returns false, so ASSERT_TRUE fails instead of the test hanging.
bool waitUntil(const std::function<bool()>& pred, int ms = 20000) {
  for (int i = 0; i < ms; ++i) {
    bool ok = false;
    loop().sync([&] { ok = pred(); });
    if (ok) return true;
    usleep(1000);
  }
  return false;
}

// Accepts one connection, cuts what arrives into requests and answers each
// with what the script returns (nothing for an empty text).
struct ScriptedServer : kx::AsyncSocketDelegate, std::enable_shared_from_this<ScriptedServer> {
  std::shared_ptr<kx::AsyncSocket> listener, peer;
  std::string buffer;
  std::vector<std::string> requests;
  std::function<std::string(const std::string&)> script;

  // Listening on port 0 lets the system pick a free port, and localPort reports which one it
  // picked. The test counts a false result from acceptOnPort as success.
  uint16_t start() {
    listener = kx::AsyncSocket::create(weak_from_this());
    EXPECT_FALSE(listener->acceptOnPort(0));
    return listener->localPort();
  }
  // Only one peer is kept: a second accepted connection would replace the first. The first read is
  // armed here and each later one in socketDidReadData.
  void socketDidAcceptNewSocket(kx::AsyncSocket&, std::shared_ptr<kx::AsyncSocket> s) override {
    peer = s;
    peer->readData(-1, 0);
  }
  // The read is re-armed before parsing so that data keeps arriving. Each request is cut at its
  // blank line plus Content-Length body bytes. For "…Content-Length: 10\r\n\r\nvolume: 30" the cut
  // is end+4+10. A partial request stays buffered until more bytes come, and several requests in
  // one read are handled in turn.
  void socketDidReadData(kx::AsyncSocket& s, const kx::Bytes& data, long) override {
    s.readData(-1, 0);
    buffer.append(data.begin(), data.end());
    for (;;) {
      size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) return;
      size_t length = 0;
      size_t at = buffer.find("Content-Length: ");
      // A Content-Length found after this request's blank line belongs to a later request, so it
      // is ignored. Without the header the body length is 0.
      if (at != std::string::npos && at < end) length = std::stoul(buffer.substr(at + 16));
      if (buffer.size() < end + 4 + length) return;
      std::string request = buffer.substr(0, end + 4 + length);
      buffer.erase(0, end + 4 + length);
      requests.push_back(request);
      std::string reply = script ? script(request) : std::string();
      if (!reply.empty()) peer->writeData(kx::Bytes(reply.begin(), reply.end()), -1, 0);
    }
  }
  // The peer is closed before the listener. Either may be null if start or accept never ran.
  void stop() {
    if (peer) peer->disconnect();
    if (listener) listener->disconnect();
  }
};

// Each delegate callback is recorded as a text event, in arrival order, and the dictionaries are
// kept so the tests can check their contents.
struct Recorder : RaopSocketClientDelegate {
  std::vector<std::string> events;
  std::vector<kx::Dictionary> audio, stream;
  void connectSucceedToHost(RaopSocketClient&, const std::string&, uint16_t) override { events.push_back("connected"); }
  void disconnect(RaopSocketClient&) override { events.push_back("disconnect"); }
  void responseStreamInfoDic(RaopSocketClient&, const kx::Dictionary& d) override {
    events.push_back("stream info");
    stream.push_back(d);
  }
  void responseAudioInfoDic(RaopSocketClient&, const kx::Dictionary& d) override {
    events.push_back("audio info");
    audio.push_back(d);
  }
  void responseCastingOccupy(RaopSocketClient&, bool occupied) override {
    events.push_back(occupied ? "occupied YES" : "occupied NO");
  }
};

// A 200 reply whose Content-Length always matches the body. reply() alone gives "RTSP/1.0 200
// OK\r\nCSeq: 0\r\nContent-Length: 0\r\n\r\n".
std::string reply(const std::string& extra = "", const std::string& body = "") {
  return "RTSP/1.0 200 OK\r\nCSeq: 0\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Returns the text before the first CRLF, or the whole text if there is none.
std::string startLine(const std::string& r) { return r.substr(0, r.find("\r\n")); }

class RaopTest : public ::testing::Test {
 protected:
  // Runs on the loop. deviceMac, clientName and defVolume appear in the expected request bytes:
  // the Device-Mac header, "X-Apple-Client-Name: Desk" and "volume: 30".
  void SetUp() override {
    loop().sync([&] {
      port = server->start();
      client = std::make_shared<RaopSocketClient>();
      client->delegate = rec;
      client->deviceMac = "A1B2C3D4E5F6";
      client->clientName = "Desk";
      client->defVolume = 30;
    });
  }
  // The client is released before the server stops, drain runs whatever is still queued, and
  // virtual time is switched off so the next test starts in real time. BusyAndOccupiedReceivers
  // also calls this between its cases.
  void TearDown() override {
    loop().sync([&] {
      client.reset();
      server->stop();
    });
    loop().drain();
    loop().setVirtualTime(false);
  }
  void connect() {
    loop().sync([&] { client->connectToServerWithIp("127.0.0.1", port); });
  }
  std::vector<std::string> events() {
    std::vector<std::string> e;
    loop().sync([&] { e = rec->events; });
    return e;
  }
  bool has(const std::string& e) {
    bool found = false;
    loop().sync([&] { found = std::count(rec->events.begin(), rec->events.end(), e) > 0; });
    return found;
  }

  // Declared first, so it is built before the other members and destroyed after them.
  kx::testing::ScopedSettingsRoot settingsRoot;
  // Each test gets a fresh server and recorder. BusyAndOccupiedReceivers replaces both for each of
  // its cases before calling SetUp.
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<RaopSocketClient> client;
  uint16_t port = 0;
};

TEST_F(RaopTest, WholeSequenceByteExactThenKeepAliveEndsAfterFourUnanswered) {
  auto info = kx::toBinaryPropertyList(kx::Value(kx::Dictionary{
      {"displays", kx::Value(kx::Array{kx::Value(kx::Dictionary{{"width", kx::Value(1920)}, {"height", kx::Value(1080)}})})}}));
  auto streamPlist = kx::toBinaryPropertyList(kx::Value(kx::Dictionary{{"mode", kx::Value("mirror")}}));
  ASSERT_TRUE(info.ok() && streamPlist.ok());
  std::string infoBody(info->begin(), info->end()), streamBody(streamPlist->begin(), streamPlist->end());
  // The script answers GET /stream with two replies at once, sends nothing for GET /info, gives
  // the audio SETUP a Transport with three ports, and never answers OPTIONS. Every other request
  // gets a bare 200.
  server->script = [&](const std::string& r) -> std::string {
    std::string line = startLine(r);
    // The stream reply and the info reply leave in one write.
    if (line == "GET /stream RTSP/1.0")
      return reply("Content-Type: application/x-apple-binary-plist\r\n", streamBody) +
             reply("Content-Type: application/x-apple-binary-plist\r\n", infoBody);
    // The info reply has already arrived, glued to the stream reply, so answering here would send
    // it twice.
    if (line == "GET /info RTSP/1.0") return "";
    if (line.rfind("SETUP", 0) == 0 && line.find("/audio") != std::string::npos)
      return reply("Transport: RTP/AVP/UDP;unicast;server_port=7100;timing_port=7101;control_port=7102\r\n");
    if (line.rfind("OPTIONS", 0) == 0) return "";  // the receiver stopped answering
    return reply();
  };
  // Switched on before connecting, so the keep-alive timer fires only when advance is called.
  loop().setVirtualTime(true);
  connect();
  // The eight requests are GET /stream, GET /info, ANNOUNCE, two SETUPs, RECORD, SET_PARAMETER and
  // the first OPTIONS.
  ASSERT_TRUE(waitUntil([&] { return server->requests.size() >= 8; }));
  std::vector<std::string> sent;
  loop().sync([&] { sent = server->requests; });
  // The DeviceType header carries the host's system version. An unknown version is expected as an
  // empty string.
  std::string v = kx::host::systemVersion().value_or("");
  const std::string common = "CSeq: 0\r\nX-Apple-Device-ID: 0xA1B2C3D4E5F6\r\nDACP-ID: 14413BE4996FEA4D\r\n"
                             "Active-Remote: 2964305827\r\n";
  const std::string tail = "User-Agent: AirPlay/150.33\r\nContent-Length: ";
  const std::string transport =
      "RTP/AVP/UDP;unicast;mode=screen;timing_port=49944;x-events;control_port=56986;redundant=2\r\n";
  std::string sdp =
      "v=0\r\no=AirTunes 41 0 IN IP4 127.0.0.1\r\ns=AirTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 mpeg4-generic/44100/2\r\na=fmtp:96 mode=AAC-eld; constantDuration=480\r\n"
      "a=min-latency:3750\r\na=max-latency:3750\r\nv=0\r\n";
  // Requests built from common carry the configured deviceMac as the device ID. GET /stream, GET
  // /info and ANNOUNCE carry 0x0A1B2C3D4E5F. The SET_PARAMETER body "volume: 30" is 10 bytes,
  // matching its Content-Length and defVolume.
  std::vector<std::string> expected = {
      "GET /stream RTSP/1.0\r\nX-Apple-Device-ID: 0x0A1B2C3D4E5F\r\nX-Apple-Client-Name: Desk\r\n"
      "X-Apple-Device-Mac: A1B2C3D4E5F6\r\nDeviceType: macOS-" + v + "\r\nTransmissionType: TCP\r\n"
      "X-Deskbeam-Brand: quandel\r\n\r\n",
      "GET /info RTSP/1.0\r\nX-Apple-Device-ID: 0x0A1B2C3D4E5F\r\nDACP-ID: 14413BE4996FEA4D\r\n"
      "Active-Remote: 8249163570\r\nUser-Agent: AirPlay/150.33\r\n\r\n",
      "ANNOUNCE rtsp://127.0.0.1/11468893264094418745 RTSP/1.0\r\nCSeq: 0\r\nX-Apple-Device-ID: 0x0A1B2C3D4E5F\r\n"
      "DACP-ID: 14413BE4996FEA4D\r\nActive-Remote: 2964305827\r\nContent-Type: application/sdp\r\n" + tail +
          std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
      "SETUP rtsp://127.0.0.1/41/audio RTSP/1.0\r\n" + common + "Transport: " + transport +
          "Audio-Tpye: sample_rate=44100;channels=2;sample_fmt=16\r\n" + tail + "0\r\n\r\n",
      "SETUP rtsp://127.0.0.1/41/video RTSP/1.0\r\n" + common + "Transport: RTP/AVP/TCP;unicast;mode=record\r\n" +
          tail + "0\r\n\r\n",
      "RECORD rtsp://127.0.0.1/41/audio RTSP/1.0\r\n" + common + "Transport: " + transport + tail + "0\r\n\r\n",
      "SET_PARAMETER rtsp://127.0.0.1/41 RTSP/1.0\r\n" + common +
          "Session: 1\r\nRTP-Info: seq=25009;rtptime=1148010660\r\nClient-Instance: 14413BE4996FEA4D\r\n"
          "Content-Type: text/parameters\r\n" + tail + "10\r\n\r\nvolume: 30",
      "OPTIONS * RTSP/1.0\r\n" + common + tail + "0\r\n\r\n",
  };
  // Comparing the counts first fails on a missing or extra request before the per-index checks,
  // and "<< i" names the index that differs.
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sent[i], expected[i]) << i;
  // No disconnect has happened yet. "stream info" comes from the first reply and "audio info" from
  // the audio SETUP reply.
  EXPECT_EQ(events(), (std::vector<std::string>{"connected", "stream info", "audio info"}));
  loop().sync([&] {
    EXPECT_EQ(rec->stream[0].at("mode"), kx::Value("mirror"));
    EXPECT_EQ(rec->audio[0].at("serverPort"), kx::Value(7100));
    EXPECT_EQ(rec->audio[0].at("timingPort"), kx::Value(7101));
    EXPECT_EQ(rec->audio[0].at("controlPort"), kx::Value(7102));
    // The 1920x1080 display in the info plist ends up in the standard settings as the recorder
    // size.
    EXPECT_EQ(kx::Settings::standard().integer("recorderWidth"), 1920);
    EXPECT_EQ(kx::Settings::standard().integer("recorderHeight"), 1080);
  });
  // Three more OPTIONS on the first three ticks; the fourth tick gives up.
  for (int tick = 1; tick <= 3; ++tick) {
    // Each tick of 3 virtual seconds is expected to send exactly one more OPTIONS, bringing the
    // count to 9, 10 and then 11.
    loop().sync([&] { loop().advance(3.0); });
    ASSERT_TRUE(waitUntil([&] { return server->requests.size() >= 8u + tick; }));
    EXPECT_FALSE(has("disconnect")) << tick;
  }
  // The fourth tick finds four unanswered OPTIONS, the first one plus three. It ends the session
  // instead of sending a fifth, so the count stays at 11 and the timer is cleared.
  loop().sync([&] { loop().advance(3.0); });
  EXPECT_TRUE(has("disconnect"));
  loop().sync([&] {
    EXPECT_EQ(server->requests.size(), 11u);
    EXPECT_EQ(client->optionsTimer, nullptr);
  });
}

TEST_F(RaopTest, DataBetweenKeepAlivesKeepsTheSessionAlive) {
  int options = 0;
  server->script = [&](const std::string& r) -> std::string {
    // Replies go only to OPTIONS number 3, 6 and 9, so at most two in a row go unanswered. Nine
    // ticks must therefore end without a disconnect.
    if (startLine(r).rfind("OPTIONS", 0) == 0) return ++options % 3 == 0 ? reply() : "";  // every third answered
    return reply();
  };
  loop().setVirtualTime(true);
  connect();
  // The first OPTIONS shows that the whole set-up sequence has finished.
  ASSERT_TRUE(waitUntil([&] { return options >= 1; }));
  for (int tick = 1; tick <= 9; ++tick) {
    loop().sync([&] { loop().advance(3.0); });
    ASSERT_TRUE(waitUntil([&] { return options >= tick + 1; }));
  }
  EXPECT_FALSE(has("disconnect"));
}

// A 453 reply, or a 310 with isOccupyCast off, makes the client report occupancy and disconnect
// after its one request. A 310 with isOccupyCast on goes on to GET /info. That request gets no
// answer, so the client stops there with just "connected".
TEST_F(RaopTest, BusyAndOccupiedReceivers) {
  struct Case {
    std::string status;
    bool occupyCast;
    std::vector<std::string> events;
    size_t requests;
  };
  const Case cases[] = {
      {"453 Not Enough Bandwidth", false, {"connected", "occupied NO", "disconnect"}, 1},
      {"310 Casting", false, {"connected", "occupied YES", "disconnect"}, 1},
      {"310 Casting", true, {"connected"}, 2},  // goes on with info
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The first pass tears down the fixture's own SetUp. Because fresh server and recorder objects
    // are assigned before SetUp, each case starts clean.
    TearDown();
    server = std::make_shared<ScriptedServer>();
    rec = std::make_shared<Recorder>();
    SetUp();
    loop().sync([&] { client->isOccupyCast = c.occupyCast; });
    server->script = [&](const std::string& r) -> std::string {
      // The refusal carries no Content-Length, so the framer reads it as a header-only message.
      if (startLine(r).rfind("GET /stream", 0) == 0) return "RTSP/1.0 " + c.status + "\r\nCSeq: 0\r\n\r\n";
      return "";
    };
    connect();
    ASSERT_TRUE(waitUntil([&] { return rec->events.size() >= c.events.size() && server->requests.size() >= c.requests; }));
    // The 50 ms pause gives any extra event or request time to arrive, so the exact comparisons
    // below would catch it.
    usleep(50 * 1000);
    EXPECT_EQ(events(), c.events);
    loop().sync([&] { EXPECT_EQ(server->requests.size(), c.requests); });
  }
}

TEST_F(RaopTest, ReplyLongerThanTheBoundEndsTheConnection) {
  server->script = [&](const std::string&) -> std::string {
    // Noise comes before the message start, and the declared body of 99999999 bytes exceeds the
    // receive bound. The client must drop the connection instead of waiting for that body.
    return "garbage before RTSP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\nxx";
  };
  connect();
  ASSERT_TRUE(waitUntil([&] { return std::count(rec->events.begin(), rec->events.end(), "disconnect") > 0; }));
}

TEST(RaopMessageFramerTest, CutsMessagesAndDropsNoise) {
  // The framer uses "RTSP/" as the message start and 64 bytes as its bound. The leading "xy" is
  // dropped, and the two replies in one append are cut apart, the first by its "Content-Length: 2"
  // body "ab".
  RaopMessageFramer f("RTSP/", 64);
  f.append(kx::Bytes{'x', 'y'});
  std::string two = "RTSP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nabRTSP/1.0 200 OK\r\n\r\n";
  f.append(kx::Bytes(two.begin(), two.end()));
  EXPECT_EQ(f.next(), "RTSP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(f.next(), "RTSP/1.0 200 OK\r\n\r\n");
  EXPECT_EQ(f.next(), std::nullopt);
  std::string noise(1000, 'n');
  f.append(kx::Bytes(noise.begin(), noise.end()));
  EXPECT_EQ(f.next(), std::nullopt);
  EXPECT_LT(f.buffered(), 8u);  // noise without a message start is not kept
  // 17 bytes of status line plus 100 'h' give 117 bytes with no blank line. That exceeds the
  // 64-byte bound, so no message can finish and the framer reports failure.
  std::string endless = "RTSP/1.0 200 OK\r\n" + std::string(100, 'h');
  f.append(kx::Bytes(endless.begin(), endless.end()));
  EXPECT_EQ(f.next(), std::nullopt);
  EXPECT_TRUE(f.failed());
}

// A port counts only if it is an integer from 1 to 65535, and for a range the first number is
// taken. An absent field reads as 0. A reply with no nonzero port, or with any malformed port
// value, gives nullopt for the whole reply.
TEST(RaopRepliesTest, AudioPortsAreReadOnlyWhenTheyArePortNumbers) {
  struct Case {
    std::string transport;
    std::optional<std::array<int64_t, 3>> ports;  // server, timing, control
  };
  const Case cases[] = {
      {"RTP/AVP/UDP;unicast;server_port=7100;timing_port=7101;control_port=7102", {{7100, 7101, 7102}}},
      {"RTP/AVP/UDP;unicast;control_port=65535", {{0, 0, 65535}}},
      {"RTP/AVP/UDP;server_port=6000-6001", {{6000, 0, 0}}},  // a range: its first port
      {"RTP/AVP/UDP;unicast;mode=record", std::nullopt},         // no port at all
      {"RTP/AVP/UDP;server_port=0;timing_port=0", std::nullopt},
      // Refused: each of these used to reach the delegate as some number.
      {"RTP/AVP/UDP;server_port=-7100;timing_port=7101", std::nullopt},
      {"RTP/AVP/UDP;server_port=7100;timing_port=65536", std::nullopt},
      {"RTP/AVP/UDP;server_port=7100;control_port=99999999999999999999", std::nullopt},
      {"RTP/AVP/UDP;server_port=;timing_port=7101", std::nullopt},
      {"RTP/AVP/UDP;server_port=x7100", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ports = RaopSocketClient::audioPortsOfReply("RTSP/1.0 200 OK\r\nCSeq: 0\r\nTransport: " + c.transport +
                                                     "\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(ports.has_value(), c.ports.has_value()) << c.transport;
    if (!ports) continue;
    EXPECT_EQ(*ports, (kx::Dictionary{{"serverPort", kx::Value((*c.ports)[0])},
                                      {"timingPort", kx::Value((*c.ports)[1])},
                                      {"controlPort", kx::Value((*c.ports)[2])}}))
        << c.transport;
  }
  // A refusal says which value was not a port.
  kx::testing::LogCapture log;
  // Logging is switched on after the capture starts so that the refusal's reason is recorded. The
  // reply has no CSeq or Content-Length and is still parsed.
  ZWNLog::enableZWNLog(true);
  EXPECT_FALSE(RaopSocketClient::audioPortsOfReply("RTSP/1.0 200 OK\r\nTransport: RTP;timing_port=-1\r\n\r\n"));
  EXPECT_TRUE(log.contains("timing_port is not a port number")) << log.joined();
}

// The "can send" event is recorded together with the dictionary that came with it, which may be
// absent.
struct VideoRecorder : MirrorVideoSocketDelegate {
  std::vector<std::string> events;
  std::optional<kx::Dictionary> dic;
  void canSendVideoDataMirrorVideoSocket(MirrorVideoSocket&, const std::optional<kx::Dictionary>& d) override {
    events.push_back("can send");
    dic = d;
  }
  void disconnect(MirrorVideoSocket&) override { events.push_back("disconnect"); }
};

TEST_F(RaopTest, MirrorVideoSocketSetsUpTheStream) {
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>refreshRate</key>"
      "<integer>1.0</integer><key>height</key><integer>1080</integer></dict></plist>";
  // Only GET /stream.xml gets a reply. POST /stream goes unanswered, and the "can send" event is
  // still expected after it.
  server->script = [&](const std::string& r) -> std::string {
    if (startLine(r) == "GET /stream.xml HTTP/1.1")
      return "HTTP/1.1 200 OK\r\nContent-Type: text/x-apple-plist+xml\r\nContent-Length: " +
             std::to_string(plist.size()) + "\r\n\r\n" + plist;
    return "";
  };
  auto vrec = std::make_shared<VideoRecorder>();
  std::shared_ptr<MirrorVideoSocket> video;
  loop().sync([&] {
    video = std::make_shared<MirrorVideoSocket>();
    video->delegate = vrec;
    video->connectToServerWithIp("127.0.0.1", port);
  });
  ASSERT_TRUE(waitUntil([&] { return server->requests.size() >= 2 && !vrec->events.empty(); }));
  loop().sync([&] {
    EXPECT_EQ(server->requests[0],
              "GET /stream.xml HTTP/1.1\r\nX-Apple-Device-ID: 0x0A1B2C3D4E5F\r\nX-Apple-Device-Name: Deskbeam\r\n"
              "X-Apple-ProtocolVersion: 0\r\nX-Apple-Client-Name: Deskbeam\r\nContent-Length: 0\r\n"
              "User-Agent: AirPlay/150.33\r\nX-Deskbeam-Brand: quandel\r\nX-Deskbeam-Brand: quandel\r\n\r\n");
    EXPECT_EQ(server->requests[1],
              "POST /stream HTTP/1.1\r\nX-Apple-Device-ID: 0x0A1B2C3D4E5F\r\nContent-Length: 0\r\n"
              "Content-Type: application/octet-stream\r\nUser-Agent: AirPlay/150.33\r\nX-Deskbeam-Brand: quandel\r\n\r\n");
    ASSERT_TRUE(vrec->dic);
    EXPECT_EQ(vrec->dic->at("refreshRate"), kx::Value(1.0));  // the integer 1.0 read as a real
    EXPECT_EQ(vrec->dic->at("height"), kx::Value(1080));
    EXPECT_EQ(vrec->events, std::vector<std::string>{"can send"});
    // Closing on the loop is expected to produce a second event, "disconnect". The socket is then
    // released on the loop as well.
    video->disconnectTheCurrentNetwork();
  });
  ASSERT_TRUE(waitUntil([&] { return vrec->events.size() == 2; }));
  loop().sync([&] { video.reset(); });
}

// A loopback UDP peer for the datagram sockets.
struct UdpPeer {
  // The socket is bound to loopback port 0, and getsockname then reads back the port the system
  // chose. The 5-second receive timeout makes receive return empty instead of blocking forever.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  UdpPeer() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { close(fd); }
  uint16_t port() const { return ntohs(addr.sin_port); }
  // Returns the datagram's text, or an empty string on time-out or error. from gets the sender's
  // address so the test can answer the socket that sent.
  std::string receive(sockaddr_in* from = nullptr) {
    char buf[2048];
    sockaddr_in f{};
    socklen_t len = sizeof f;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &len);
    if (from) *from = f;
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
};

struct PacketRecorder : UDPRtpVideoSocketDelegate {
  std::vector<std::string> packets;
  void socketParseOnePacket(UDPRtpVideoSocket&, const kx::Bytes& p) override { packets.emplace_back(p.begin(), p.end()); }
};

// The audio socket becomes connected asynchronously, which is why the test waits for it. The RTP
// socket reports connected as soon as connectToServerWithIp returns.
TEST(OlderDatagramSocketsTest, SendAndReceiveOnLoopback) {
  UdpPeer peer;
  MirrorAudioSocket audio;
  auto rtp = std::make_shared<UDPRtpVideoSocket>();
  auto prec = std::make_shared<PacketRecorder>();
  loop().sync([&] {
    audio.connectToServerWithIp("127.0.0.1", peer.port());
    rtp->delegate = prec;
    rtp->connectToServerWithIp("127.0.0.1", peer.port());
    EXPECT_TRUE(rtp->isConnect());
  });
  ASSERT_TRUE(waitUntil([&] { return audio.isConnect(); }));
  audio.sendData(kx::Bytes{'a', '1'}, 0);
  EXPECT_EQ(peer.receive(), "a1");
  sockaddr_in from{};
  rtp->sendData(kx::Bytes{'v', '1'}, 0);
  // from now holds the RTP socket's local address, so the replies below go to that socket and not
  // the audio one.
  EXPECT_EQ(peer.receive(&from), "v1");
  // Every datagram back reaches the delegate, and receiving goes on.
  for (const char* text : {"r1", "r2"})
    sendto(peer.fd, text, 2, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
  ASSERT_TRUE(waitUntil([&] { return prec->packets.size() == 2; }));
  loop().sync([&] {
    EXPECT_EQ(prec->packets, (std::vector<std::string>{"r1", "r2"}));
    // Both sockets report not connected at once after disconnectTheCurrentNetwork. The RTP socket
    // is released on the loop, and the audio socket goes out of scope at the end of the test.
    rtp->disconnectTheCurrentNetwork();
    EXPECT_FALSE(rtp->isConnect());
    audio.disconnectTheCurrentNetwork();
    EXPECT_FALSE(audio.isConnect());
    rtp.reset();
  });
}

}  // namespace
