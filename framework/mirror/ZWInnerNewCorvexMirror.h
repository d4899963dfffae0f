#pragma once
// ZWInnerNewCorvexMirror: the mirror sender of a cast. For every cast it is
// handed the connected connection session and started; it opens its cast
// connection to the same receiver, and once the video stream is connected it
// switches the sound output to a loopback device, starts the screen recorder
// and turns every recorder callback into a stream packet. While it streams, a
// 0.2-second timer sets the recorder's drop interval from the video socket's
// queue, and a 1-second timer logs statistics, publishes the queue length and
// opens or shuts the audio gate. One object serves every cast of the process.
//
// Threads: everything runs on the main queue except the recorder callbacks,
// which arrive on the recorder's video and audio queues; the first decoder
// configuration therefore reports didMirrorToDevice on the video queue, and
// its receiver moves to the main queue itself.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/notification_center.h"
#include "base/observable.h"
#include "base/run_loop.h"
#include "base/value.h"
#include "corvex/ZWInnerNewCorvexConnection.h"
#include "mirror/ZWCorvexCastConnection.h"
#include "mirror/ZWMirrorStreamSender.h"
#include "recorder/KXScreenRecorder.h"

// Posted once a second while streaming, with the number of video packets
// still queued as the notification's object (unsigned integer).
extern const char* const kKXDeskbeamVideoCacheFrameNumberNotification;
inline constexpr const char* kZWCorvexMirrorErrorDomain = "ZWCorvexMirrorErrorDomain";

class ZWInnerNewCorvexMirror;

class ZWInnerNewCorvexMirrorDelegate {
 public:
  virtual ~ZWInnerNewCorvexMirrorDelegate() = default;
  virtual void innerNewCorvexMirrorOnError(ZWInnerNewCorvexMirror& mirror, const kx::Error& error) {
    (void)mirror, (void)error;
  }
  // On the recorder's video queue.
  virtual void innerNewCorvexMirrorDidMirrorToDevice(ZWInnerNewCorvexMirror& mirror,
                                                     const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) {
    (void)mirror, (void)device;
  }
  virtual void innerNewCorvexMirrorDisMirrorToDevice(ZWInnerNewCorvexMirror& mirror,
                                                     const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) {
    (void)mirror, (void)device;
  }
};

class ZWInnerNewCorvexMirror : public ZWCorvexCastConnectionDelegate,
                               public kx::KXScreenRecorderDelegate,
                               public std::enable_shared_from_this<ZWInnerNewCorvexMirror> {
 public:
  static std::shared_ptr<ZWInnerNewCorvexMirror> create() { return initWithInnerCorvexConnection(nullptr); }
  static std::shared_ptr<ZWInnerNewCorvexMirror> initWithInnerCorvexConnection(
      std::shared_ptr<ZWInnerNewCorvexConnection> connection);
  ~ZWInnerNewCorvexMirror() override;

  // Main queue.
  void setConnection(std::shared_ptr<ZWInnerNewCorvexConnection> connection) { connection_ = std::move(connection); }
  const std::shared_ptr<ZWInnerNewCorvexConnection>& connection() const { return connection_; }
  void startMirror();
  void stop() { disMirrorConnection(); }
  void suspend();
  void continues();
  bool isSuspended() const;
  void setMirrorScreenId(int64_t screenId);
  int64_t mirrorScreenId() const { return mirrorScreenId_; }

  // Properties.
  bool isMirrored() const { return mirrored.get(); }
  kx::Observable<bool> mirrored{false};
  std::weak_ptr<ZWInnerNewCorvexMirrorDelegate> delegate;
  // Options of the next start; "audioModel" (integer) is the only key read.
  kx::Dictionary& infoDic() { return infoDic_; }
  kx::Size recSize() const { return recSize_; }
  void setRecSize(kx::Size size) { recSize_ = size; }
  // Made on first use with this session as delegate, then kept.
  std::shared_ptr<ZWCorvexCastConnection> corvexCastConnection();
  std::shared_ptr<kx::KXScreenRecorder> screenRecorder();
  bool notSendAudio() const { return sender().notSendAudio(); }
  uint16_t sn() const { return sender_ ? sender_->sn() : 0; }
  uint32_t mStartPts() const { return sender_ ? sender_->startPts() : 480; }
  bool timersRunning() const { return frameCounterTimer_ || frameControlTimer_; }

  // Cast-connection callbacks (main queue).
  void corvexCastConnectionOnError(ZWCorvexCastConnection& connection, const kx::Error& error) override;
  void corvexCastConnectionDidConnectToDevice(ZWCorvexCastConnection& connection,
                                              const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) override;
  void corvexCastConnectionDisConnectToDevice(ZWCorvexCastConnection& connection,
                                              const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) override;
  // Recorder callbacks (recorder queues).
  void gotAudioAACEncodedData(const kx::Bytes& data) override;
  void gotSpsPps(const kx::Bytes& sps, const kx::Bytes& pps, kx::Size recSize) override;
  void gotEncodedData(const kx::Bytes& data, bool keyFrame) override;

  // Steps, public for the owner's tests.
  void disMirrorConnection();
  void readyRecordScreenPlayerInfo();
  void changeOutputDevice();
  void newStartRecord();
  void frameCounterTimerSelector();
  void frameControlTimerSelector();
  void cacheByteLengthUpdate(uint64_t cacheByteLength, uint64_t cacheByteNumber);
  void mirrorSuccessful();
  void mirrorEnd();
  void appWillTerminateNotification();
  static void restoreOutputDevice();

  // The output to restore at the end of a cast and the loopback device last
  // made the default; shared by every session of the process.
  static std::string originalOutputDeviceName();
  static std::string zwChangeOutputDeviceName();
  static void resetOutputDeviceNamesForTesting();

 private:
  struct Private {};

 public:
  explicit ZWInnerNewCorvexMirror(Private) {}

 private:
  ZWMirrorStreamSender& sender() const;
  void addAllNot();
  void stopTimers();

  std::shared_ptr<ZWInnerNewCorvexConnection> connection_;
  std::shared_ptr<ZWCorvexCastConnection> castConnection_;
  std::shared_ptr<kx::KXScreenRecorder> recorder_;
  mutable std::unique_ptr<ZWMirrorStreamSender> sender_;
  kx::Dictionary infoDic_;
  kx::Size recSize_;
  std::atomic<int64_t> mirrorScreenId_{0};
  std::shared_ptr<kx::Timer> frameCounterTimer_;
  std::shared_ptr<kx::Timer> frameControlTimer_;
  std::shared_ptr<kx::Timer> startRecordTimer_;
  kx::ScopedObservation terminateObservation_;
};
