/*
 * Checks the packet path at three depths. First, the static rules (flow-control table, sound
 * models, loopback output choice and restore, audio gate) against fixed cases. Second, the
 * key-frame drop, statistics and audio counters of a sender with no sockets. Third, a full run
 * where an x264 encoder feeds a sender whose stream sockets reach a reference receiver started as
 * a Python child process. The child answers through a pipe in JSON lines: first a "listening"
 * event with its ports, then a "report" event with what it received and decoded.
 */
#include "mirror/ZWMirrorStreamSender.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/value_codec.h"
#include "crypto/pairing_settings.h"
#include "mirror/mirror_test_support.h"
#include "recorder/KXX264Encoder.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Each row pairs a count of queued packets with the expected drop interval: 0 at an empty queue,
// then 5, 3, 2, 2 and 1, and 1 from 6 on, with 1000 checking that a large queue stays at 1.
TEST(ZWMirrorStreamSender, FlowControlTable) {
  const std::vector<std::pair<uint64_t, int>> table = {{0, 0}, {1, 5}, {2, 3}, {3, 2}, {4, 2}, {5, 1}, {6, 1}, {1000, 1}};
  for (auto [n, interval] : table) EXPECT_EQ(ZWMirrorStreamSender::abandonSingleFrameInterval(n), interval) << n;
}

TEST(ZWMirrorStreamSender, SoundModelsAndOutputChoice) {
  EXPECT_TRUE(ZWMirrorStreamSender::switchesOutput(0) && ZWMirrorStreamSender::sendsSound(0));
  EXPECT_FALSE(ZWMirrorStreamSender::switchesOutput(1) || ZWMirrorStreamSender::sendsSound(1));
  EXPECT_TRUE(ZWMirrorStreamSender::switchesOutput(2) && !ZWMirrorStreamSender::sendsSound(2));

  using V = std::vector<std::string>;
  struct Case {
    V capture, outputs;
    std::string choice;
  };
  // Each case lists capture devices, outputs and the expected choice. In the first, Speakers is no
  // capture device and Loop UI Sounds is passed over, so Loop wins. In the second, Cast Audio and
  // Background Music both override Loop, and the one later in the capture list wins. When no name
  // is in both lists, the choice is empty.
  const std::vector<Case> cases = {
      {{"Mic", "Loop UI Sounds", "Loop"}, {"Speakers", "Loop UI Sounds", "Loop"}, "Loop"},
      {{"Loop", "Cast Audio", "Background Music"}, {"Background Music", "Cast Audio", "Loop"}, "Background Music"},
      {{"Background Music", "Cast Audio"}, {"Background Music", "Cast Audio"}, "Cast Audio"},
      {{"Mic"}, {"Speakers"}, ""},
      {{}, {"Speakers"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ZWMirrorStreamSender::chooseLoopbackOutput(c.capture, c.outputs), c.choice);

  // A previous output other than the loopback comes back as it was. When the loopback was already
  // the default, the last built-in output is expected, here 内建扬声器 rather than Built-in Output.
  // With no built-in output, the current one, "old", is kept.
  const V outputs = {"Built-in Output", "Loop", "内建扬声器", "HDMI"};
  EXPECT_EQ(ZWMirrorStreamSender::outputToRestore("Loop", "HDMI", outputs, "old"), "HDMI");
  EXPECT_EQ(ZWMirrorStreamSender::outputToRestore("Loop", "Loop", outputs, "old"), "内建扬声器");
  EXPECT_EQ(ZWMirrorStreamSender::outputToRestore("Loop", "Loop", V{"Loop", "HDMI"}, "old"), "old");

  EXPECT_TRUE(ZWMirrorStreamSender::audioGateShut("", "Loop"));
  EXPECT_TRUE(ZWMirrorStreamSender::audioGateShut("Loop", "Speakers"));
  EXPECT_FALSE(ZWMirrorStreamSender::audioGateShut("Loop", "Loop"));
}

// The sender has no sockets here, so only return values and counters are checked.
TEST(ZWMirrorStreamSender, KeyFrameWithoutCipherIsDroppedAndLongParameterSetsSkipped) {
  ZWMirrorStreamSender sender(nullptr, nullptr);
  kx::Bytes frame(200, 0x41);
  // The first key frame meets no cipher session, so it is dropped and counted.
  EXPECT_FALSE(sender.gotEncodedData(frame, true));
  EXPECT_EQ(sender.droppedKeyFrames(), 1u);
  EXPECT_TRUE(sender.gotEncodedData(frame, false));
  sender.setKeyFrameSession(KeyFrameAesSession::make(kZWCorvexClientAgent(), "1765700000"));
  EXPECT_TRUE(sender.gotEncodedData(frame, true));
  sender.setKeyFrameSession(nullptr);  // released by a stop
  EXPECT_FALSE(sender.gotEncodedData(frame, true));
  // Statistics count all four 200-byte calls, dropped key frames included, giving 4 frames and 800
  // bytes; a take starts the count over, so the next take sees 0 frames.
  auto stats = sender.takeStatistics();
  EXPECT_EQ(stats.frames, 4);
  EXPECT_EQ(stats.bytes, 800u);
  EXPECT_EQ(sender.takeStatistics().frames, 0);

  // Each parameter set starts with a 4-byte start code. longSps grows to 260 bytes, 256 past the
  // start code, which the test expects to overflow the length field so the codec packet is
  // skipped.
  kx::Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F}, pps = {0, 0, 0, 1, 0x68, 0xCE};
  kx::Bytes longSps = sps;
  longSps.resize(4 + 256, 0xAA);
  EXPECT_TRUE(sender.gotSpsPps(sps, pps, 1920, 1080));
  EXPECT_FALSE(sender.gotSpsPps(longSps, pps, 1920, 1080));
}

// After resetAudioCounters, each sent datagram moves sn by 1 and startPts by 480: the first
// carries 1 and 960, the second 2 and 1440. A datagram refused while notSendAudio is set moves
// neither.
TEST(ZWMirrorStreamSender, AudioGateHoldsTheCounters) {
  ZWMirrorStreamSender sender(nullptr, nullptr);
  sender.resetAudioCounters();
  EXPECT_TRUE(sender.gotAudioAACEncodedData({1, 2, 3}));
  EXPECT_EQ(sender.sn(), 1);
  EXPECT_EQ(sender.startPts(), 960u);
  sender.setNotSendAudio(true);
  EXPECT_FALSE(sender.gotAudioAACEncodedData({1, 2, 3}));
  EXPECT_EQ(sender.sn(), 1);
  sender.setNotSendAudio(false);
  EXPECT_TRUE(sender.gotAudioAACEncodedData({1, 2, 3}));
  EXPECT_EQ(sender.sn(), 2);
  EXPECT_EQ(sender.startPts(), 1440u);
}

// The reference receiver's stream sinks as a child process (by pid).
struct StreamReceiverProcess {
  // Child process id, -1 until posix_spawn fills it in; the destructor signals only a positive
  // pid.
  pid_t pid = -1;
  // in writes to the child's stdin and out reads its stdout.
  int in = -1, out = -1;
  // Bytes read from out that do not yet end in a newline.
  std::string buffered;

  // Both pipes are close-on-exec, so the child keeps only the two ends that dup2 places on its
  // stdin and stdout, since those copies lose the flag.
  StreamReceiverProcess(const std::string& dir, const std::string& streamTime) {
    int toChild[2], fromChild[2];
    EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    // The receiver package is found through PYTHONPATH under the source tree, and the child's
    // environment is otherwise cut down to PATH.
    const std::string root = std::string(KX_SOURCE_DIR) + "/tools/receiver";
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "corvex_receiver.streams", "--out", dir,
                                     "--stream-time", streamTime, "--client-agent", kZWCorvexClientAgent()};
    std::vector<std::string> env = {"PYTHONPATH=" + root, "PATH=/usr/bin:/bin"};
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    // posix_spawn does not search PATH, so the interpreter is given by its full path; a failure is
    // recorded, but the constructor carries on.
    EXPECT_EQ(posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
  }
  // Closing in first gives the child end of file on its stdin; SIGTERM and waitpid then end and
  // reap it before out is closed.
  ~StreamReceiverProcess() {
    if (in >= 0) ::close(in);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  // Adds the newline that ends a command line; the write's result is ignored.
  void send(const std::string& line) { (void)!::write(in, (line + "\n").data(), line.size() + 1); }
  // The next JSON line whose event is the given one.
  kx::Value next(const std::string& event, int timeoutMs = 60000) {
    // Complete lines already buffered are scanned before more is read; lines that are not JSON, or
    // that carry another event, are discarded.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t nl;
      while ((nl = buffered.find('\n')) != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        auto v = kx::parseJSON(line);
        if (v && (*v)["event"].stringValue() == event) return *v;
      }
      // Polls in 100 ms steps so the deadline is rechecked even while the child is silent.
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      // End of file or a read error ends the wait early.
      if (n <= 0) break;
      buffered.append(buf, static_cast<size_t>(n));
    }
    // A null value on timeout or end of file, which callers test with isNull.
    return {};
  }
};

struct NullVideoDelegate : ZWCorvexVideoSocketDelegate {
  // Atomic because the connect callback runs on the main loop while the test thread polls the
  // flag.
  std::atomic<bool> connected{false};
  void corvexVideoSocketConnectSucceedToHost(ZWCorvexVideoSocket&, const std::string&, uint16_t) override {
    connected = true;
  }
  void corvexVideoSocketDisconnect(ZWCorvexVideoSocket&) override {}
  void corvexVideoSocketOnError(ZWCorvexVideoSocket&, const kx::Error&) override {}
};

// Gives -1 for a missing key, so a count check against it fails.
int64_t intOf(const kx::Value& d, const std::string& k) { return d[k].isNull() ? -1 : d[k].integerValue(); }

// Our encoder's output, through the packets, the key-frame cipher and the
// stream sockets, into the reference receiver, which decrypts and decodes it.
TEST(ZWMirrorStreamSender, ReferenceReceiverDecodesEveryPictureAndSeesOrderedAudio) {
  // The directory name carries the process id, so each test process gets its own receiver output.
  auto dir = std::filesystem::temp_directory_path() / ("kx-mirror-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The same stream time goes to the receiver and, through the key-frame session below, to the
  // sender, so the receiver can undo the key-frame encryption.
  const std::string streamTime = "1765700123";
  StreamReceiverProcess rx(dir.string(), streamTime);
  // Waits up to 60 s for the listening event, which carries the video_port and audio_port used
  // below.
  auto listening = rx.next("listening");
  ASSERT_FALSE(listening.isNull());

  auto& loop = kx::RunLoop::main();
  auto vd = std::make_shared<NullVideoDelegate>();
  std::shared_ptr<ZWCorvexVideoSocket> video;
  std::shared_ptr<ZWCorvexAudioSocket> audio;
  loop.sync([&] {
    video = ZWCorvexVideoSocket::create(vd);
    audio = ZWCorvexAudioSocket::create();
    video->connectToServerWithIp("127.0.0.1", intOf(listening, "video_port"));
    audio->connectToServerWithIp("127.0.0.1", intOf(listening, "audio_port"));
  });
  // Allows up to 500 × 10 ms, that is 5 s, for the video socket's connect callback.
  for (int i = 0; i < 500 && !vd->connected; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(vd->connected);

  ZWMirrorStreamSender sender(video, audio);
  sender.setKeyFrameSession(KeyFrameAesSession::make(kZWCorvexClientAgent(), streamTime));
  sender.resetAudioCounters();
  int successes = 0;
  // Counts the calls made before a codec packet goes out on the connected video stream; the run
  // expects exactly one.
  sender.setBeforeCodecPacket([&] { ++successes; });

  mirror_test::EncoderHost host;
  auto sink = std::make_shared<mirror_test::EncoderToSender>();
  sink->sender = &sender;
  kx::KXX264Encoder encoder(host, sink);
  ASSERT_EQ(encoder.initVideoX264Width(320, 240), 0);
  const int kPictures = 45;
  // Audio comes from its own thread while pictures are encoded: 50 access units of 40 bytes, each
  // filled with its index.
  std::thread audioThread([&] {
    for (int i = 0; i < 50; ++i) sender.gotAudioAACEncodedData(kx::Bytes(40, static_cast<uint8_t>(i)));
  });
  mirror_test::encodePictures(encoder, 0, kPictures);
  audioThread.join();
  ASSERT_GE(sink->keyFrames, 1);
  EXPECT_EQ(successes, 1);
  // Waits up to 5 s until the video socket has nothing left to write, so every frame packet is out
  // before the report is asked for.
  for (int i = 0; i < 500 && video->cacheByteNumber() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(video->cacheByteNumber(), 0u);
  // Asks for the report, passing the picture count the sink saw and the 50 audio datagrams sent.
  rx.send("report " + std::to_string(sink->pictures) + " 50");
  auto report = rx.next("report");
  ASSERT_FALSE(report.isNull());
  SCOPED_TRACE(kx::toJSON(report));
  // One codec packet, one frame packet per picture, the same key frames, and every picture
  // decoded, with last.png written to the output directory.
  EXPECT_EQ(intOf(report, "codec_packets"), 1);
  EXPECT_EQ(intOf(report, "frame_packets"), sink->pictures);
  EXPECT_EQ(intOf(report, "key_frames"), sink->keyFrames);
  EXPECT_EQ(intOf(report, "decoded"), sink->pictures) << report["decode_errors"].stringValue();
  EXPECT_TRUE(std::filesystem::exists(dir / "last.png"));
  const kx::Value& audioReport = report["audio"];
  // All 50 datagrams in order, the first carrying the 1 and 960 that resetAudioCounters sets up,
  // and no errors.
  EXPECT_EQ(intOf(audioReport, "datagrams"), 50);
  EXPECT_EQ(intOf(audioReport, "out_of_order"), 0);
  ASSERT_TRUE(audioReport["first"].asArray() && audioReport["first"].asArray()->size() == 2);
  EXPECT_EQ((*audioReport["first"].asArray())[0].integerValue(), 1);
  EXPECT_EQ((*audioReport["first"].asArray())[1].integerValue(), 960);
  ASSERT_TRUE(audioReport["errors"].asArray());
  EXPECT_TRUE(audioReport["errors"].asArray()->empty());

  // The sockets are disconnected and released on the main loop before rx's destructor ends the
  // receiver.
  loop.sync([&] {
    video->disconnectSocket();
    audio->disconnectSocket();
    video.reset();
    audio.reset();
  });
  std::filesystem::remove_all(dir);
}

}  // namespace
