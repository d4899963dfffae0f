/*
 * Runs one mirror cast. startMirror checks the corvex connection, chooses session and media ids
 * and opens a cast connection. When that connection reports it is connected,
 * readyRecordScreenPlayerInfo may switch the sound output, takes the receiver's first display size
 * and, 0.2 s later, newStartRecord configures and starts the screen recorder plus two repeating
 * timers. Recorder callbacks go to a ZWMirrorStreamSender bound to the cast connection's video and
 * audio sockets, and its before-codec hook sets mirrored once. An error or disconnect stops the
 * recorder. mirrorEnd reports the end, restores the output and stops the timers, and the output
 * names live in one mutex-guarded process-wide store that is also restored on application
 * termination.
 */
#include "mirror/ZWInnerNewCorvexMirror.h"

#include <mutex>

#include "base/settings.h"
#include "foundation/KXCastFoundationTool.h"
#include "log/ZWNLog.h"
#include "platform/application.h"
#include "platform/audio_system.h"
#include "recorder/AOCOutputSwitcher.h"

const char* const kKXDeskbeamVideoCacheFrameNumberNotification = "KXDeskbeamVideoCacheFrameNumberNotification";

namespace {

constexpr double kStartRecordDelay = 0.2;
constexpr double kFrameControlInterval = 0.2;
constexpr double kFrameCounterInterval = 1.0;

// The two output names shared by every session; the main queue writes them,
// the at-exit path may read them from the exiting thread.
struct OutputNames {
  std::mutex mutex;
  std::string original;
  std::string changed;
};

OutputNames& outputNames() {
  // Allocated once and never freed, so code that runs at exit still finds it valid.
  static OutputNames* names = new OutputNames();  // outlives every at-exit hook
  return *names;
}

}  // namespace

std::shared_ptr<ZWInnerNewCorvexMirror> ZWInnerNewCorvexMirror::initWithInnerCorvexConnection(
    std::shared_ptr<ZWInnerNewCorvexConnection> connection) {
  // The termination observer is added only after construction because weak_from_this is empty
  // inside a constructor.
  auto mirror = std::make_shared<ZWInnerNewCorvexMirror>(Private{});
  mirror->connection_ = std::move(connection);
  mirror->addAllNot();
  return mirror;
}

ZWInnerNewCorvexMirror::~ZWInnerNewCorvexMirror() {
  // Invalidates the timers so that none fires into a half-destroyed object.
  stopTimers();
  if (startRecordTimer_) startRecordTimer_->invalidate();
  if (recorder_) recorder_->stop();
}

void ZWInnerNewCorvexMirror::addAllNot() {
  std::weak_ptr<ZWInnerNewCorvexMirror> weak = weak_from_this();
  auto& center = kx::NotificationCenter::defaultCenter();
  terminateObservation_ = kx::ScopedObservation(
      center, center.addObserver(kx::platform::kApplicationWillTerminateNotification, nullptr,
                                 [weak](const kx::Notification&) {
                                   // Captures a weak pointer, so the observer does not keep the
                                   // mirror alive.
                                   if (auto self = weak.lock()) self->appWillTerminateNotification();
                                 }));
}

std::shared_ptr<ZWCorvexCastConnection> ZWInnerNewCorvexMirror::corvexCastConnection() {
  if (!castConnection_) {
    castConnection_ = ZWCorvexCastConnection::create(nullptr, weak_from_this());
    // sender() may already have made a socketless sender. This replaces it with one bound to the
    // new connection's sockets.
    sender_ = std::make_unique<ZWMirrorStreamSender>(castConnection_->corvexVideoSocket(),
                                                     castConnection_->corvexAudioSocket());
    std::weak_ptr<ZWInnerNewCorvexMirror> weak = weak_from_this();
    sender_->setBeforeCodecPacket([weak] {
      if (auto self = weak.lock()) self->mirrorSuccessful();
    });
  }
  return castConnection_;
}

ZWMirrorStreamSender& ZWInnerNewCorvexMirror::sender() const {
  // Gives callers a sender with no sockets before any cast connection exists; sender_ is mutable,
  // which allows this from a const method.
  if (!sender_) sender_ = std::make_unique<ZWMirrorStreamSender>(nullptr, nullptr);
  return *sender_;
}

std::shared_ptr<kx::KXScreenRecorder> ZWInnerNewCorvexMirror::screenRecorder() {
  if (!recorder_) {
    recorder_ = std::make_shared<kx::KXScreenRecorder>();
    recorder_->setDelegate(weak_from_this());
  }
  return recorder_;
}

// ---------------------------------------------------------------- start and stop

void ZWInnerNewCorvexMirror::startMirror() {
  // Without a connected corvex connection, the method reports error -7100 to the delegate and
  // starts nothing.
  if (!connection_ || !connection_->isConnected()) {
    kx::Dictionary info;
    info.set("error", kx::Value("corvex connection is not connected!"));
    kx::Error error(kZWCorvexMirrorErrorDomain, -7100, std::move(info));
    if (auto d = delegate.lock()) d->innerNewCorvexMirrorOnError(*this, error);
    return;
  }
  std::string sessionId = KXCastFoundationTool::getSessionID();
  std::string mediaId;
  // The media id comes from the passthrough positive socket. If that is missing, a fresh session
  // id is fetched and the media id is derived from it.
  if (const auto& passth = connection_->passthConnection())
    if (const auto& positive = passth->passthPositiveSocket()) mediaId = positive->uuId.value_or("");
  if (mediaId.empty()) {
    sessionId = KXCastFoundationTool::getSessionID();
    mediaId = KXCastFoundationTool::getMediaUuId(sessionId, "");
  }
  auto cast = corvexCastConnection();
  cast->sessionId = sessionId;
  cast->uuId = mediaId;
  // The outcome arrives later through the cast-connection callbacks.
  cast->connectWithInnerCorvexDeviceModel(connection_->deviceModel);
}

void ZWInnerNewCorvexMirror::disMirrorConnection() {
  // A capture that was about to start belongs to the stream that is ending.
  if (startRecordTimer_) {
    startRecordTimer_->invalidate();
    startRecordTimer_.reset();
  }
  // disConnect is called only on a connected cast; the recorder is stopped either way.
  if (castConnection_ && castConnection_->isConnected()) castConnection_->disConnect();
  if (recorder_) recorder_->stop();
}

void ZWInnerNewCorvexMirror::suspend() { screenRecorder()->setSuspended(true); }
void ZWInnerNewCorvexMirror::continues() { screenRecorder()->setSuspended(false); }
// Reports false rather than creating a recorder, unlike suspend and continues.
bool ZWInnerNewCorvexMirror::isSuspended() const { return recorder_ && recorder_->suspended(); }

// The id is always stored. While recording, a switch between two positive ids retargets the
// capture in place (3 → 5), while a switch to or from zero or a negative id restarts it (0 → 5
// calls newStartRecord).
void ZWInnerNewCorvexMirror::setMirrorScreenId(int64_t screenId) {
  mirrorScreenId_ = screenId;
  if (!recorder_ || !recorder_->recording()) return;
  int64_t current = recorder_->recScreenId();
  if (screenId == current) return;
  if (screenId > 0 && current > 0) {
    recorder_->setRecScreenId(screenId);
    return;
  }
  newStartRecord();
}

// ---------------------------------------------------------------- cast connection

void ZWInnerNewCorvexMirror::corvexCastConnectionOnError(ZWCorvexCastConnection&, const kx::Error& error) {
  ZWNLOG(ZWNLogLevelError, "corvex cast connection error:%ld %@", static_cast<long>(error.code), error.description());
  // Tears the stream down before the delegate hears of the error.
  disMirrorConnection();
  if (auto d = delegate.lock()) d->innerNewCorvexMirrorOnError(*this, error);
}

void ZWInnerNewCorvexMirror::corvexCastConnectionDidConnectToDevice(
    ZWCorvexCastConnection&, const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {
  readyRecordScreenPlayerInfo();
}

void ZWInnerNewCorvexMirror::corvexCastConnectionDisConnectToDevice(
    ZWCorvexCastConnection&, const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {
  disMirrorConnection();
  // The recorder is stopped first, then the end is reported, the output restored and the timers
  // stopped.
  mirrorEnd();
}

void ZWInnerNewCorvexMirror::readyRecordScreenPlayerInfo() {
  ZWNLOG(ZWNLogLevelInfo, "可以发送视频流数据啦，开始录屏和录音");
  if (ZWMirrorStreamSender::switchesOutput(infoDic_.at("audioModel").integerValue())) changeOutputDevice();
  if (castConnection_ && castConnection_->playerInfo()) {
    const kx::Value& displays = (*castConnection_->playerInfo())["displays"];
    if (displays.isArray() && !displays.asArray()->empty()) {
      const kx::Value& display = displays.asArray()->front();
      double width = display["width"].doubleValue();
      double height = display["height"].doubleValue();
      // Uses only the first display, only when both dimensions are nonzero, and only if no width
      // is set yet, so a size from setRecSize or an earlier cast wins.
      if (width != 0 && height != 0 && recSize_.width == 0) recSize_ = {width, height};
    }
  }
  sender().resetAudioCounters();
  // Cancels a pending start so that only one newStartRecord runs per connect.
  if (startRecordTimer_) startRecordTimer_->invalidate();
  std::weak_ptr<ZWInnerNewCorvexMirror> weak = weak_from_this();
  startRecordTimer_ = kx::RunLoop::main().postAfter(kStartRecordDelay, [weak] {
    if (auto self = weak.lock()) {
      // Drops its own handle before starting, so later code does not see a start as still pending.
      self->startRecordTimer_.reset();
      self->newStartRecord();
    }
  });
}

void ZWInnerNewCorvexMirror::newStartRecord() {
  auto recorder = screenRecorder();
  // Stopping first makes this a restart when a capture is already running.
  recorder->stop();
  int64_t audioModel = infoDic_.at("audioModel").integerValue();
  ZWNLOG(ZWNLogLevelInfo, "audioModel:%d", static_cast<int>(audioModel));
  // Audio capture is disabled for any non-zero audioModel.
  recorder->setDisableAudio(audioModel != 0);

  kx::Settings& defaults = kx::Settings::standard();
  kx::Value castModel = defaults.object("KKXDeskbeamCastModel");
  const kx::Dictionary* model = castModel.asDictionary();
  // Both keys must be present. The stream value is applied even when the frame rate is rejected.
  if (model && model->contains("frame") && model->contains("stream")) {
    auto fps = static_cast<int32_t>(model->at("frame").integerValue());
    auto stream = static_cast<int32_t>(model->at("stream").integerValue());
    // A frame rate of zero or below would stop the capture timer for good.
    if (fps > 0) recorder->setRecFps(static_cast<uint32_t>(fps));
    recorder->setOutStream(stream);
    ZWNLOG(ZWNLogLevelInfo, "修改采集帧率：%d，修改码流：%d", fps, stream);
  }
  // The clear model caps the size only when both dimensions exceed 720p: 1920×1080 becomes
  // 1280×720, while 1920×720 is kept.
  if (defaults.integer("KKXDeskbeamClearModel") == 1 && recSize_.width > 1280 && recSize_.height > 720)
    recSize_ = {1280, 720};
  recorder->setIsHardEncoder(defaults.integer("KKXDeskbeamIsHardEncoder") > 0);
  recorder->setSuspended(false);
  // Called for its effect on the sender's statistics; the returned value is dropped.
  sender().takeStatistics();
  recorder->startRecordOutputSize(recSize_, mirrorScreenId_);

  std::weak_ptr<ZWInnerNewCorvexMirror> weak = weak_from_this();
  // Clears old timers before scheduling, so a restart never leaves two of each running.
  stopTimers();
  frameCounterTimer_ = kx::RunLoop::main().scheduleTimer(kFrameCounterInterval, true, [weak](kx::Timer&) {
    if (auto self = weak.lock()) self->frameCounterTimerSelector();
  });
  frameControlTimer_ = kx::RunLoop::main().scheduleTimer(kFrameControlInterval, true, [weak](kx::Timer&) {
    if (auto self = weak.lock()) self->frameControlTimerSelector();
  });
}

void ZWInnerNewCorvexMirror::stopTimers() {
  for (auto* timer : {&frameCounterTimer_, &frameControlTimer_}) {
    if (*timer) (*timer)->invalidate();
    timer->reset();
  }
}

// ---------------------------------------------------------------- timers

void ZWInnerNewCorvexMirror::frameControlTimerSelector() {
  // With no cast connection the queue counts as 0 packets. The sender maps the queued packet count
  // to the recorder's frame-drop interval.
  uint64_t queued = castConnection_ ? castConnection_->corvexVideoSocket()->cacheByteNumber() : 0;
  screenRecorder()->setAbandonSingleFrameInterval(ZWMirrorStreamSender::abandonSingleFrameInterval(queued));
}

void ZWInnerNewCorvexMirror::frameCounterTimerSelector() {
  auto recorder = screenRecorder();
  uint64_t queuedBytes = 0, queued = 0;
  if (castConnection_) {
    queuedBytes = castConnection_->corvexVideoSocket()->cacheByteLength();
    queued = castConnection_->corvexVideoSocket()->cacheByteNumber();
  }
  ZWMirrorStreamSender::Statistics stats = sender().takeStatistics();
  ZWNLOG(ZWNLogLevelInfo,
         "AutoBitRate %zd frame bit rate counter:%zd cacheByteNumber:%zd recFps:%d,cacheByteNumber:%zd "
         "abandonSingleFrameInterval:%d",
         stats.frames, stats.bytes, queued, recorder->recFps(), queued, recorder->abandonSingleFrameInterval());
  cacheByteLengthUpdate(queuedBytes, queued);
  std::string changed = zwChangeOutputDeviceName();
  std::string current = AOCOutputSwitcher::currentlySelectedOutputDeviceName().value_or("");
  // The audio gate is shut or opened by comparing the loopback name last chosen with the output
  // currently selected.
  sender().setNotSendAudio(ZWMirrorStreamSender::audioGateShut(changed, current));
}

void ZWInnerNewCorvexMirror::cacheByteLengthUpdate(uint64_t, uint64_t cacheByteNumber) {
  // The queued packet count is posted later on the main queue; the byte length argument is not
  // used here.
  kx::RunLoop::main().post([cacheByteNumber] {
    kx::NotificationCenter::defaultCenter().postValue(kKXDeskbeamVideoCacheFrameNumberNotification,
                                                      kx::Value(static_cast<int64_t>(cacheByteNumber)));
  });
}

// ---------------------------------------------------------------- recorder callbacks

void ZWInnerNewCorvexMirror::gotSpsPps(const kx::Bytes& sps, const kx::Bytes& pps, kx::Size size) {
  if (sender_) sender_->gotSpsPps(sps, pps, size.width, size.height);
}

void ZWInnerNewCorvexMirror::gotEncodedData(const kx::Bytes& data, bool keyFrame) {
  if (!sender_) return;
  // The cast connection swaps its cipher per stream set-up; the packet path
  // holds its own reference for the length of one encryption.
  if (keyFrame && castConnection_) sender_->setKeyFrameSession(castConnection_->iDataAesSession());
  sender_->gotEncodedData(data, keyFrame);
}

void ZWInnerNewCorvexMirror::gotAudioAACEncodedData(const kx::Bytes& data) {
  if (sender_) sender_->gotAudioAACEncodedData(data);
}

void ZWInnerNewCorvexMirror::mirrorSuccessful() {
  // Only the first decoder configuration of a stream reports success.
  if (mirrored.get()) return;
  mirrored.set(true);
  auto device = connection_ ? connection_->deviceModel : nullptr;
  if (auto d = delegate.lock()) d->innerNewCorvexMirrorDidMirrorToDevice(*this, device);
}

void ZWInnerNewCorvexMirror::mirrorEnd() {
  ZWNLOG(ZWNLogLevelInfo, "mirror end, mirrored:%d", mirrored.get() ? 1 : 0);
  // The end is reported only after a success was reported. Output restore and timer stop happen in
  // every case.
  if (mirrored.get()) {
    mirrored.set(false);
    auto device = connection_ ? connection_->deviceModel : nullptr;
    if (auto d = delegate.lock()) d->innerNewCorvexMirrorDisMirrorToDevice(*this, device);
  }
  restoreOutputDevice();
  stopTimers();
}

// ---------------------------------------------------------------- sound output

void ZWInnerNewCorvexMirror::changeOutputDevice() {
  // The output in use is recorded before switching, so it can be put back later.
  std::string previous = AOCOutputSwitcher::currentlySelectedOutputDeviceName().value_or("");
  std::vector<std::string> outputs = AOCOutputSwitcher::outputDeviceNames();
  std::vector<std::string> captureNames;
  for (const auto& device : kx::platform::audioSystem().captureDevices()) captureNames.push_back(device.localizedName);
  std::string choice = ZWMirrorStreamSender::chooseLoopbackOutput(captureNames, outputs);
  // An empty choice means no loopback output was found: nothing is switched and the stored names
  // stay untouched.
  if (choice.empty()) return;
  AOCOutputSwitcher::setDeviceByName(choice);
  // Once the output was switched it is put back at process exit too.
  kx::platform::watchApplicationTermination();
  OutputNames& names = outputNames();
  std::lock_guard lock(names.mutex);
  names.changed = choice;
  // The name to restore is computed from the new choice, the previous output, the output list and
  // any name already stored.
  names.original = ZWMirrorStreamSender::outputToRestore(choice, previous, outputs, names.original);
}

void ZWInnerNewCorvexMirror::restoreOutputDevice() {
  OutputNames& names = outputNames();
  std::string original;
  {
    std::lock_guard lock(names.mutex);
    // Swapping takes the stored name and clears it under the lock. A second restore, for example
    // mirrorEnd followed by termination, then finds it empty and does nothing.
    original.swap(names.original);
  }
  if (original.empty()) return;
  ZWNLOG(ZWNLogLevelInfo, "restore output device %@", original);
  AOCOutputSwitcher::setDeviceByName(original);
}

void ZWInnerNewCorvexMirror::appWillTerminateNotification() {
  // Restored whenever it was switched and not yet put back, also before the
  // first picture went out: leaving the loopback device as the default output
  // would silence the computer after the application is gone.
  restoreOutputDevice();
}

std::string ZWInnerNewCorvexMirror::originalOutputDeviceName() {
  OutputNames& names = outputNames();
  std::lock_guard lock(names.mutex);
  // Returns a copy taken under the lock, since the at-exit path may touch the names from another
  // thread.
  return names.original;
}

std::string ZWInnerNewCorvexMirror::zwChangeOutputDeviceName() {
  OutputNames& names = outputNames();
  std::lock_guard lock(names.mutex);
  return names.changed;
}

void ZWInnerNewCorvexMirror::resetOutputDeviceNamesForTesting() {
  OutputNames& names = outputNames();
  std::lock_guard lock(names.mutex);
  names.original.clear();
  names.changed.clear();
}
