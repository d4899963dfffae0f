#pragma once
// The packet path of a mirror session: what its three recorder callbacks do
// with the encoder's output (codec, frame and audio packets onto the stream
// sockets, key frames encrypted on the way), the counters its timers read, and
// the rules its timers apply (flow-control table, sound model, loopback output
// choice, audio gate).
//
// Threads: the video calls arrive in order on one recorder queue, the audio
// call on another, the timers run on the main queue. The cipher session is
// swapped on the main queue and read on the video queue: a reader holds its
// own reference for the length of one encryption, so a session released by a
// stop is never used after it is gone.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/value.h"
#include "mirror/CorvexMirrorPackets.h"
#include "mirror/ZWCorvexStreamSockets.h"

class ZWMirrorStreamSender {
 public:
  ZWMirrorStreamSender(std::shared_ptr<ZWCorvexVideoSocket> video, std::shared_ptr<ZWCorvexAudioSocket> audio);

  // Main queue: the key-frame cipher of the current stream set-up, or none.
  void setKeyFrameSession(std::shared_ptr<KeyFrameAesSession> session) { session_.store(std::move(session)); }
  std::shared_ptr<KeyFrameAesSession> keyFrameSession() const { return session_.load(); }
  // Before the recorder starts: the first datagram then carries 1 and 960.
  void resetAudioCounters();
  // Called before a codec packet is sent while the video stream is connected
  // (the session's "mirror succeeded" step).
  void setBeforeCodecPacket(std::function<void()> fn) { beforeCodecPacket_ = std::move(fn); }

  // Video queue. The codec packet is skipped (logged) when a parameter set is
  // too long for its length field; false then.
  bool gotSpsPps(const kx::Bytes& sps, const kx::Bytes& pps, double width, double height);
  // Video queue. A key frame without a cipher session is dropped (false).
  bool gotEncodedData(kx::Bytes data, bool keyFrame);
  // Audio queue. Dropped without moving the counters while the gate is shut.
  bool gotAudioAACEncodedData(const kx::Bytes& accessUnit);

  void setNotSendAudio(bool value) { notSendAudio_.store(value); }
  bool notSendAudio() const { return notSendAudio_.load(); }

  // Statistics since the last take (the 1-second timer).
  struct Statistics {
    int64_t frames;
    uint64_t bytes;
  };
  Statistics takeStatistics();
  uint16_t sn() const { return sn_; }
  uint32_t startPts() const { return startPts_; }
  uint64_t droppedKeyFrames() const { return droppedKeyFrames_.load(); }

  // Flow control: frames to drop in the recorder for n packets still queued.
  static int abandonSingleFrameInterval(uint64_t queuedPackets);
  // "audioModel": 0 switches the output and sends sound, 1 does neither, any
  // other value switches the output and sends nothing.
  static bool switchesOutput(int64_t audioModel) { return audioModel != 1; }
  static bool sendsSound(int64_t audioModel) { return audioModel == 0; }

  // The loopback output: among the outputs whose name is also a capture
  // device's name, the first that is not "UI Sounds", unless "Background
  // Music" or "Cast Audio" is met, the last of which wins. Empty when none.
  static std::string chooseLoopbackOutput(const std::vector<std::string>& captureDeviceNames,
                                          const std::vector<std::string>& outputNames);
  // What to restore at the end of a cast after switching from previous to
  // choice: previous, or when the loopback already was the default, the last
  // built-in output (current kept when there is none).
  static std::string outputToRestore(const std::string& choice, const std::string& previous,
                                     const std::vector<std::string>& outputNames, const std::string& current);
  // The audio gate: sound goes out only while the chosen loopback device is the default output.
  static bool audioGateShut(const std::string& chosenLoopback, const std::string& currentDefault) {
    return chosenLoopback.empty() || chosenLoopback != currentDefault;
  }

 private:
  std::shared_ptr<ZWCorvexVideoSocket> video_;
  std::shared_ptr<ZWCorvexAudioSocket> audio_;
  std::atomic<std::shared_ptr<KeyFrameAesSession>> session_;
  std::function<void()> beforeCodecPacket_;
  std::atomic<bool> notSendAudio_{false};
  std::atomic<int64_t> frameCounter_{0};
  std::atomic<uint64_t> bitRateCounter_{0};
  std::atomic<uint64_t> droppedKeyFrames_{0};
  uint16_t sn_ = 0;          // audio queue only once a stream runs
  uint32_t startPts_ = 480;  // audio queue only once a stream runs
};
