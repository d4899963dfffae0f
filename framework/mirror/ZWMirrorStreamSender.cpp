/*
 * Turns encoder output into codec, frame and audio packets and queues them on the video and audio
 * sockets, tagging each with its byte length. Frame and byte counters grow with every encoded
 * picture until takeStatistics reads them and sets them back to zero. Static helpers map the queue
 * length to a drop interval, pick the loopback output to switch to, and pick the output to put
 * back afterwards.
 */
#include "mirror/ZWMirrorStreamSender.h"

#include <sys/time.h>

#include "log/ZWNLog.h"

namespace {

double unixNow() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Lowercase hex in angle brackets, with a space after every four bytes: bytes 01 02 03 04 05 give
// "<01020304 05>".
std::string hexText(const kx::Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out = "<";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i && i % 4 == 0) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out + ">";
}

}  // namespace

ZWMirrorStreamSender::ZWMirrorStreamSender(std::shared_ptr<ZWCorvexVideoSocket> video,
                                           std::shared_ptr<ZWCorvexAudioSocket> audio)
    : video_(std::move(video)), audio_(std::move(audio)) {}

void ZWMirrorStreamSender::resetAudioCounters() {
  startPts_ = 480;
  sn_ = 0;
}

bool ZWMirrorStreamSender::gotSpsPps(const kx::Bytes& sps, const kx::Bytes& pps, double width, double height) {
  ZWNLOG(ZWNLogLevelInfo, "video sps pps data sending recSize.w:%f recSize.h:%f sps:%@ pps:%@", width, height,
         hexText(sps), hexText(pps));
  // The hook runs only while the video socket exists and is connected, and always before the codec
  // packet is queued.
  if (video_ && video_->isConnect() && beforeCodecPacket_) beforeCodecPacket_();
  auto packet = CorvexMirrorCodecPacket::build(sps, pps, static_cast<float>(width), static_cast<float>(height), unixNow());
  if (!packet) return false;
  long tag = static_cast<long>(packet->size());
  if (video_) video_->sendData(std::move(*packet), tag);
  return true;
}

bool ZWMirrorStreamSender::gotEncodedData(kx::Bytes data, bool keyFrame) {
  // Counted before encryption, so a key frame dropped below still shows up in the statistics.
  frameCounter_.fetch_add(1, std::memory_order_relaxed);
  bitRateCounter_.fetch_add(data.size(), std::memory_order_relaxed);
  if (keyFrame) {
    ZWNLOG(ZWNLogLevelInfo, "I frame out length:%zd", data.size());
    std::shared_ptr<KeyFrameAesSession> session = session_.load();
    // If encryption fails, the key frame is counted as dropped and nothing is sent.
    if (!ZWKeyFramesEncryTool::keyFramesEncry(data, session.get())) {
      droppedKeyFrames_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  kx::Bytes packet = CorvexMirrorFramePacket::build(data, unixNow());
  long tag = static_cast<long>(packet.size());
  if (video_) video_->sendData(std::move(packet), tag);
  return true;
}

bool ZWMirrorStreamSender::gotAudioAACEncodedData(const kx::Bytes& accessUnit) {
  if (notSendAudio_.load(std::memory_order_relaxed)) return false;
  kx::Bytes packet = CorvexMirrorAudioPacket::build(accessUnit.data(), accessUnit.size(), sn_, startPts_);
  long tag = static_cast<long>(packet.size());
  if (audio_) audio_->sendData(std::move(packet), tag);
  return true;
}

ZWMirrorStreamSender::Statistics ZWMirrorStreamSender::takeStatistics() {
  // exchange returns the counts since the last call and resets them in the same step.
  return {frameCounter_.exchange(0), bitRateCounter_.exchange(0)};
}

// The interval shrinks as the queue grows: 0 gives 0, 1 gives 5, 2 gives 3, 3 or 4 give 2, and 5
// or more give 1.
int ZWMirrorStreamSender::abandonSingleFrameInterval(uint64_t n) {
  if (n >= 5) return 1;
  if (n >= 3) return 2;
  if (n == 2) return 3;
  if (n == 1) return 5;
  return 0;
}

std::string ZWMirrorStreamSender::chooseLoopbackOutput(const std::vector<std::string>& captureDeviceNames,
                                                       const std::vector<std::string>& outputNames) {
  std::string choice;
  for (const auto& capture : captureDeviceNames) {
    ZWNLOG(ZWNLogLevelInfo, "captureDevice %@", capture);
    for (const auto& output : outputNames) {
      if (output != capture) continue;
      // The first matching name without "UI Sounds" is taken, but a later match named "Background
      // Music" or "Cast Audio" replaces it.
      if (choice.empty() && output.find("UI Sounds") == std::string::npos) choice = output;
      if (output == "Background Music" || output == "Cast Audio") choice = output;
    }
  }
  ZWNLOG(ZWNLogLevelInfo, "outputDeviceName %@", choice);
  return choice;
}

std::string ZWMirrorStreamSender::outputToRestore(const std::string& choice, const std::string& previous,
                                                  const std::vector<std::string>& outputNames,
                                                  const std::string& current) {
  // If the loopback output already was the previous default, the last name containing "内建" or
  // "Built-in" is used, else current; {内建输出, Built-in Line Out, Cast Audio} gives Built-in Line
  // Out.
  if (choice != previous) return previous;
  std::string restore = current;
  for (const auto& name : outputNames)
    if (name.find("内建") != std::string::npos || name.find("Built-in") != std::string::npos) restore = name;
  return restore;
}
