/*
 * Connects the recorder to its capture sources and encoders. The constructor plugs in an x264
 * software encoder, an AAC encoder and a timer-driven window capture; each reads recorder state
 * back through it and passes encoded units to the recorder's delegate. startRecordOutputSize picks
 * the display, sizes capture and encoders, makes fresh video and audio serial queues, chooses
 * between the screen input and the capture timer, then calls startRecording. Frames reach
 * captureOutputVideo on the video queue, where suspension freezes the picture and the drop
 * interval thins it, and sound goes from captureOutputAudio to the AAC encoder. stop tears all of
 * this down in a fixed order.
 */
#include "recorder/KXScreenRecorder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "log/ZWNLog.h"
#include "recorder/AOCOutputSwitcher.h"
#include "recorder/KXAACEncoder.h"
#include "recorder/KXX264Encoder.h"
#include "platform/window_server.h"

namespace kx {

using namespace platform;

namespace {

// The x264 encoder behind the recorder's software path: it reads the
// recorder's state through its host interface and hands its units to the
// recorder's delegate. Used on the video queue only.
class X264SoftwareEncoder final : public KXSoftwareVideoEncoder,
                                  public KXX264EncoderHost,
                                  public KXX264EncoderDelegate,
                                  public std::enable_shared_from_this<X264SoftwareEncoder> {
 public:
  explicit X264SoftwareEncoder(KXScreenRecorder& recorder) : recorder_(recorder) {}

  bool initVideoX264Width(KXScreenRecorder&, int width, int height) override {
    // Made on the first init rather than in the constructor, because weak_from_this only yields a
    // live pointer once a shared_ptr owns this object; later starts reuse the encoder and
    // re-initialise it with the new size.
    if (!encoder_) encoder_ = std::make_unique<KXX264Encoder>(*this, weak_from_this());
    // True only when the x264 init reports 0.
    return encoder_->initVideoX264Width(width, height) == 0;
  }
  void videoEncodeCVImageBuffer(KXScreenRecorder&, const std::shared_ptr<const VideoFrame>& f) override {
    if (!encoder_ || !f) return;
    // The picture points into the frame's three planes without copying them; f keeps the frame
    // alive for the length of the call.
    KXI420Picture p;
    p.width = f->width();
    p.height = f->height();
    p.planes[0] = f->dataY();
    p.planes[1] = f->dataU();
    p.planes[2] = f->dataV();
    p.strides[0] = f->strideY();
    p.strides[1] = f->strideU();
    p.strides[2] = f->strideV();
    encoder_->videoEncodeCVImageBuffer(&p);
  }
  void close(KXScreenRecorder&) override {
    // encoder_ is kept after closing, so the next start re-initialises the same object.
    if (encoder_) encoder_->close();
  }

  // Host.
  bool recording() const override { return recorder_.recording(); }
  uint32_t recFps() const override { return recorder_.recFps(); }
  int32_t outStream() const override { return recorder_.outStream(); }
  double maxOutputWidth() const override { return recorder_.maxOutputSize().width; }
  double maxOutputHeight() const override { return recorder_.maxOutputSize().height; }
  int64_t discardFrame() const override { return recorder_.discardFrame(); }
  void setDiscardFrame(int64_t v) override { recorder_.setDiscardFrame(v); }
  // Lets the encoder report the picture width it measured, from which the recorder recomputes the
  // capture scale factor.
  void updateInputScaleFactor(double m) override { recorder_.updateInputScaleFactor(m); }

  // Delegate.
  void gotSpsPps(const Bytes& sps, const Bytes& pps, int width, int height) override {
    // The delegate is weak: once it is gone, units are dropped. Width and height are passed on as
    // a Size of doubles.
    if (auto d = recorder_.delegate()) d->gotSpsPps(sps, pps, Size{double(width), double(height)});
  }
  void gotEncodedData(const Bytes& data, bool keyFrame) override {
    if (auto d = recorder_.delegate()) d->gotEncodedData(data, keyFrame);
  }

 private:
  KXScreenRecorder& recorder_;
  std::unique_ptr<KXX264Encoder> encoder_;
};

// The default output's volume and mute, as the AAC path's gain reads them.
class PlatformVolumeSource final : public KXAudioVolumeSource {
 public:
  // Each call asks the platform audio system afresh, so the values are those at the time of the
  // call.
  std::optional<uint32_t> defaultOutputDevice() override { return audioSystem().defaultOutputDevice(); }
  std::optional<double> outputVolume() override { return audioSystem().outputVolume(); }
  std::optional<bool> outputMuted() override { return audioSystem().outputMuted(); }
  uint64_t addChangeListener(std::function<void()> listener) override {
    return audioSystem().addChangeListener(std::move(listener));
  }
  void removeChangeListener(uint64_t token) override { audioSystem().removeChangeListener(token); }
};

// The AAC-ELD encoder behind the recorder's sound path: volume listeners for
// the length of a recording, blocks from the audio queue, units to the
// recorder's delegate.
class AACSampleEncoder final : public KXAudioSampleEncoder,
                               public KXAACEncoderDelegate,
                               public std::enable_shared_from_this<AACSampleEncoder> {
 public:
  explicit AACSampleEncoder(KXScreenRecorder& recorder) : recorder_(recorder) {}

  void initAudioEncoder(KXScreenRecorder&) override {
    // Made lazily for the same weak_from_this reason as the video path; every start calls
    // initAudioEncoder again on the kept encoder.
    if (!encoder_) encoder_ = std::make_unique<KXAACEncoder>(std::make_shared<PlatformVolumeSource>(), weak_from_this());
    encoder_->initAudioEncoder();
  }
  void startRecording(KXScreenRecorder&) override {
    if (!encoder_) return;
    // The current volume is read before the listener is added, so the gain is set before the first
    // change notification arrives.
    encoder_->updateSystemVolume();
    encoder_->systemVolumeAddListener();
  }
  void audioEncoder(KXScreenRecorder& r, const std::shared_ptr<const AudioSampleBuffer>& b) override {
    if (!encoder_ || !b) return;
    // Length in bytes is the sample count times two: 1024 samples give 2048 bytes. The suspended
    // flag goes along with every block.
    encoder_->audioEncoder(reinterpret_cast<const uint8_t*>(b->samples.data()), b->samples.size() * sizeof(int16_t),
                           r.suspended());
  }
  void stopRecording(KXScreenRecorder&) override {
    // Only the listeners go; the encoder stays for the next start.
    if (encoder_) encoder_->systemVolumeRemoveListener();
  }
  void gotAudioAACEncodedData(const Bytes& data) override {
    if (auto d = recorder_.delegate()) d->gotAudioAACEncodedData(data);
  }

 private:
  KXScreenRecorder& recorder_;
  std::unique_ptr<KXAACEncoder> encoder_;
};

// The process's window server, looked up at every call, so the capture uses
// whichever one serves the process at the time (tests swap in their own).
class ProcessWindowServer final : public WindowServer {
 public:
  bool isAvailable() override { return windowServer().isAvailable(); }
  std::vector<WindowDescription> windowList(bool onscreenOnly) override {
    return windowServer().windowList(onscreenOnly);
  }
  std::optional<BGRAImage> windowImage(uint32_t number) override { return windowServer().windowImage(number); }
  std::optional<BGRAImage> screenImage(const WindowRect& rect) override { return windowServer().screenImage(rect); }
  std::optional<CursorImage> cursorImage() override { return windowServer().cursorImage(); }
  std::optional<WindowRect> mainScreenFrame() override { return windowServer().mainScreenFrame(); }
};

}  // namespace

// All three adapters hold a reference back to this recorder. The first two can be replaced by
// setSoftwareVideoEncoder and setAudioSampleEncoder.
KXScreenRecorder::KXScreenRecorder()
    : softwareEncoder_(std::make_shared<X264SoftwareEncoder>(*this)),
      audioEncoder_(std::make_shared<AACSampleEncoder>(*this)),
      windowCapture_(std::make_unique<KXWindowCapture>(*this, std::make_shared<ProcessWindowServer>())) {}

KXScreenRecorder::~KXScreenRecorder() {
  // Drains the queues and releases the encoders while every member they use is still alive.
  stop();
  ZWNLOG_INFO("%s", __func__);
}

void KXScreenRecorder::setDelegate(std::weak_ptr<KXScreenRecorderDelegate> delegate) {
  delegate_ = delegate;
  // A live hardware encoder gets the new delegate at once; the next start gives delegate_ to the
  // encoder it creates.
  if (h264Encoder_) h264Encoder_->setDelegate(delegate);
}

void KXScreenRecorder::setRecFps(uint32_t fps) {
  // Setting the same rate does nothing. A new rate sets the input's minimum frame duration (25 fps
  // gives 0.04 s) and reschedules a running timer at the new interval.
  if (fps == recFps_) return;
  recFps_ = fps;
  std::fprintf(stderr, "AutoBitRate _recFps %d\n", int(fps));
  if (captureScreenInput_ && fps > 0) captureScreenInput_->setMinFrameDuration(1.0 / fps);
  if (screenCaptureTimer_ && fps > 0) {
    screenCaptureTimer_->invalidate();
    scheduleCaptureTimer(recScreenId() < 1 ? TimerCapture::LastScreen : TimerCapture::WindowShot);
  }
}

void KXScreenRecorder::scheduleCaptureTimer(TimerCapture action) {
  timerCapture_ = action;
  // A rate of 0 is no rate: the timer keeps the default one.
  const double interval = 1.0 / (recFps_ > 0 ? recFps_ : 30);
  // The callback holds the capture by raw pointer, so stop must invalidate the timer before the
  // capture goes away. Without a rate the interval is 1/30, about 0.033 s.
  KXWindowCapture* capture = windowCapture_.get();
  screenCaptureTimer_ = RunLoop::main().scheduleTimer(interval, true, [capture, action](Timer&) {
    if (action == TimerCapture::LastScreen) capture->scheduledScreenCapture();
    else capture->scheduledScreenCaptureWindowShot();
  });
}

void KXScreenRecorder::encodePicture(const std::shared_ptr<const VideoFrame>& picture) {
  if (!picture) return;
  // Called by the window capture. The hardware path takes the image buffer; the software path goes
  // through videoEncode.
  if (isHardEncoder_) {
    if (h264Encoder_) h264Encoder_->encodeFrameImageBuffer(*picture);
  } else {
    videoEncode(picture);
  }
}

std::optional<Screen> KXScreenRecorder::lastScreen() const {
  auto screens = screenSystem().screens();
  if (screens.empty()) return std::nullopt;
  // The last entry of the platform's screen list, or none when there are no screens.
  return screens.back();
}

std::optional<Screen> KXScreenRecorder::referenceScreen() const {
  auto screens = screenSystem().screens();
  if (screens.empty()) return std::nullopt;
  // A negative id measures against the last screen; 0 or a window number measures against the
  // first.
  return recScreenId_ < 0 ? screens.back() : screens.front();
}

std::shared_ptr<const VideoFrame> KXScreenRecorder::lastSampleBufferRef() const {
  // Locked because the video queue swaps this reference while frames arrive.
  std::lock_guard lock(frozenMutex_);
  return lastSampleBufferRef_;
}

void KXScreenRecorder::updateInputScaleFactor(double m) {
  auto screen = referenceScreen();
  if (!screen) return;
  const double Pw = screen->width, Ph = screen->height, B = screen->backingScaleFactor;
  // s is pixels per point and defaults to the backing scale. A measured width replaces it for a
  // non-negative id: a measured 2880 on a 1440-point screen gives s = 2.
  double s = B;
  if (recScreenId_ >= 0 && m != 0) {
    ZWNLOG_INFO("采集的图像宽度:%f", m);
    // A measured width taken at a scale other than 1 is not the native one, so the scale is reset
    // to 1.0 and nothing is computed until the next measurement arrives.
    if (captureScreenInput_ && captureScreenInput_->scaleFactor() != 1.0) {
      ZWNLOG_INFO("captureScreenInput.scaleFactor:%f != 1.0，设置1.0重新截图计算mainScrPixScaleFactor ",
                  captureScreenInput_->scaleFactor());
      captureScreenInput_->setScaleFactor(1.0);
      return;
    }
    s = m / Pw;
  }
  const double maxW = maxOutputSize_.width, maxH = maxOutputSize_.height;
  // Any zero, negative or non-finite input leaves the size and factor unchanged.
  if (!(Pw > 0 && Ph > 0 && s > 0 && maxW > 0 && maxH > 0) || !std::isfinite(s)) return;

  double f;
  // When the full pixel size fits, f = 1/s, so the capture size equals the screen in points:
  // 960×540 points at s = 2 give f = 0.5 and 960×540.
  if (Pw * s <= maxW && Ph * s <= maxH) {
    f = 1 / s;
  } else if (Pw / Ph <= maxW / maxH) {
    // Height-limited case, truncated to three decimals and passed through float. For 1440×900
    // points, s = 2 and a 1920×1080 maximum: 1.6 ≤ 1.777…, so f = trunc(1080/1800·1000)/1000 =
    // 0.6.
    f = float(std::trunc(maxH / (Ph * s) * 1000) / 1000);
  } else {
    // Wider in proportion than the maximum (21:9 against 16:9): the width
    // ratio, so the picture fits both ways and the encoders accept it.
    f = float(std::trunc(maxW / (Pw * s) * 1000) / 1000);
  }
  // Continuing that example: 2880·0.6 by 1800·0.6 gives 1728×1080.
  recorderScreenSize_ = Size{std::trunc(Pw * f * s), std::trunc(Ph * f * s)};
  ZWNLOG_INFO("可投屏MAX的size:(%f,%f)--系统分辨率size:(%.0f,%.0f)-采集size可能:(%.0f,%.0f)--采集比例因子scaleFactor:%f",
              maxW, maxH, Pw * s, Ph * s, recorderScreenSize_.width, recorderScreenSize_.height, f);
  const double current = captureScreenInput_ ? captureScreenInput_->scaleFactor() : 1.0;
  // Only a change of at least 0.06 is applied, so small drifts do not rescale. From 1.0 to 0.6,
  // trunc(−40) gives 40, which is applied; from 1.0 to 0.96, 4 is too small and the scale is kept.
  if (std::abs(std::trunc((f - current) * 100)) >= 6) {
    if (captureScreenInput_) captureScreenInput_->setScaleFactor(f);
    ZWNLOG_INFO("更新采集比例因子scaleFactor:%f", f);
  }
}

void KXScreenRecorder::startRecordOutputSize(Size size, int64_t screenId) {
  ZWNLOG_INFO(
      "开始录制 startRecordOutputSize maxOutputSize:(%f,%f) screenId:%d 采集帧率recFps:%d 码流outStream(M):%d "
      "isHardEncoder:%d",
      size.width, size.height, screenId, recFps_, outStream_, isHardEncoder_);
  // A zero in either dimension keeps the previous maximum.
  if (size.width != 0 && size.height != 0) maxOutputSize_ = size;
  recScreenId_ = screenId;
  // Frames still reaching the callbacks from an earlier start are dropped until startRecording
  // sets this again.
  recording_ = false;
  // A timer left by a start that was never stopped would keep capturing.
  if (screenCaptureTimer_) {
    screenCaptureTimer_->invalidate();
    screenCaptureTimer_.reset();
  }

  // Display.
  auto screens = screenSystem().screens();
  // The first screen by default; a negative id takes the last one. With no screens the display id
  // is 0.
  uint32_t display = screens.empty() ? 0 : screens.front().displayId;
  if (screenId < 0) {
    if (!screens.empty()) display = screens.back().displayId;
    ZWNLOG_INFO("RecDevice ID: %d,screenArraycCount:%ld", display, long(screens.size()));
  }
  // A new screen input each start; the earlier one is destroyed here.
  captureScreenInput_ = screenSystem().makeScreenInput(display);
  captureScreenInput_->setCapturesMouseClicks(true);
  captureScreenInput_->setCapturesCursor(true);
  if (recFps_ > 0) captureScreenInput_->setMinFrameDuration(1.0 / recFps_);
  // With 0, the scale comes from the backing factor alone and sets recorderScreenSize_ for the
  // encoders below.
  updateInputScaleFactor(0);

  // The previous start's queues end here, after what they still had to do.
  screenCaptureQueue_ = std::make_unique<SerialQueue>(kVideoQueueLabel);
  captureScreenInput_->setSampleHandler(screenCaptureQueue_.get(),
                                        [this](std::shared_ptr<const VideoFrame> f) { captureOutputVideo(f); });

  // Sound: the capture device that bears the default output's name.
  audioCaptureSession_.reset();
  // The earlier audio session is released before its queue is replaced.
  audioCaptureQueue_ = std::make_unique<SerialQueue>(kAudioQueueLabel);
  if (!disableAudio_) {
    const auto name = AOCOutputSwitcher::currentlySelectedOutputDeviceName();
    ZWNLOG_INFO("currentlyOutputDeviceName:%@", name);
    const auto devices = audioSystem().captureDevices();
    std::string list = "(";
    std::optional<AudioCaptureDevice> found;
    for (auto& d : devices) {
      // Builds "(A, B, …)" for the log, with a separator from the second name on.
      list += (list.size() > 1 ? ", " : "") + d.localizedName;
      // The first device whose name equals the output's name.
      if (!found && name && d.localizedName == *name) found = d;
    }
    list += ")";
    ZWNLOG_INFO("deviceInput:%@", list);
    // Without a match the input of an earlier start is kept.
    if (found) deviceInput_ = found;
    if (deviceInput_) {
      auto input = audioSystem().makeAudioInput(*deviceInput_);
      if (!input) {
        // On failure no session is made and the recording goes on without sound.
        ZWNLOG_INFO("录音设备出错 error:%@", input.error());
      } else {
        audioCaptureSession_ = std::move(*input);
        audioCaptureSession_->setSampleHandler(
            audioCaptureQueue_.get(), [this](std::shared_ptr<const AudioSampleBuffer> b) { captureOutputAudio(b); });
      }
    }
  }

  // Capture source: a window, and the last screen when there are several,
  // are taken by the capture timer (scheduled by startRecording); the screen
  // input then stays unused. Otherwise the screen input captures.
  if (screenId > 0) timerCapture_ = TimerCapture::WindowShot;
  else if (screenId < 0 && screens.size() >= 2) timerCapture_ = TimerCapture::LastScreen;
  else timerCapture_ = TimerCapture::None;
  // Window number > 0 → window shots; negative id with two or more screens → last-screen shots;
  // otherwise the screen input. A negative id with a single screen therefore uses the screen input
  // on that screen.
  screenInputAdded_ = timerCapture_ == TimerCapture::None;
  lastScreenFrame_.reset();
  if (!screens.empty()) {
    const Screen& last = screens.back();
    lastScreenFrame_ = WindowRect{last.x, last.y, last.width, last.height};
    // The backing scale of the last screen for a negative id, otherwise of the first screen.
    captureBackingScale_ = (screenId < 0 ? last : screens.front()).backingScaleFactor;
  }
  // The window capture takes its shots on the new video queue.
  windowCapture_->setScreenCaptureQueue(screenCaptureQueue_.get());

  if (audioEncoder_) audioEncoder_->initAudioEncoder(*this);

  // Encoder size: even, from the expected capture size.
  auto even = [](double v) {
    // Truncates, then drops an odd unit: 1727.9 → 1727 → 1726, while 1080 stays 1080.
    double whole = std::trunc(v);
    if (std::fmod(whole, 2) != 0) whole -= 1;
    return int(whole);
  };
  const int W = even(recorderScreenSize_.width), H = even(recorderScreenSize_.height);
  if (isHardEncoder_) {
    // A new hardware encoder each start, fully configured before prepareEncodeWithWidth.
    h264Encoder_ = std::make_shared<H264Encoder>();
    h264Encoder_->setDelegate(delegate_);
    h264Encoder_->setFps(int32_t(recFps_));
    h264Encoder_->setOutStream(outStream_);
    h264Encoder_->setKeyInterval(keyInterval_);
    h264Encoder_->prepareEncodeWithWidth(W, H);
  } else if (softwareEncoder_) {
    softwareEncoder_->initVideoX264Width(*this, W, H);
  }
  startRecording();
}

bool KXScreenRecorder::startRecording() {
  // Set before the inputs start below, so their first samples are accepted. Counters and the
  // once-only log flag start over each recording.
  recording_ = true;
  abandonSingleFrameInterval_ = 0;
  captureFrameCounter_ = 0;
  missingEncoderLogged_ = false;
  if (audioEncoder_) audioEncoder_->startRecording(*this);
  if (captureScreenInput_ && screenInputAdded_) captureScreenInput_->startRunning();
  if (timerCapture_ != TimerCapture::None) scheduleCaptureTimer(timerCapture_);
  // An audio start failure is only logged; the method returns true in every case.
  if (audioCaptureSession_ && !audioCaptureSession_->startRunning())
    ZWNLOG_ERROR("录音设备出错 error:%@", audioCaptureSession_->device().uniqueID);
  return true;
}

void KXScreenRecorder::stop() {
  ZWNLOG_INFO("stopRecording %s", __func__);
  // Cleared first so that samples already queued find it false and are dropped.
  recording_ = false;
  if (captureScreenInput_) captureScreenInput_->stopRunning();
  screenInputAdded_ = false;
  if (audioCaptureSession_) audioCaptureSession_->stopRunning();
  if (screenCaptureTimer_) {
    screenCaptureTimer_->invalidate();
    screenCaptureTimer_.reset();
    // A tick already running on the main loop ends before the capture goes
    // on stopping; it finds `recording` cleared and starts nothing.
    if (!RunLoop::main().isCurrent()) RunLoop::main().drain();
  }
  timerCapture_ = TimerCapture::None;
  // The window loop ends at its next round; the frozen pictures go after it.
  windowCapture_->stop();
  // Runs on the video queue, where encoding happens, so no frame is mid-encode when an encoder
  // closes or goes.
  auto release = [this] {
    if (softwareEncoder_) softwareEncoder_->close(*this);
    if (h264Encoder_) {
      h264Encoder_->end();
      h264Encoder_.reset();
    }
    std::lock_guard lock(frozenMutex_);
    lastSampleBufferRef_.reset();
  };
  // Nothing may be released while the video queue still uses it.
  if (screenCaptureQueue_) screenCaptureQueue_->sync(release);
  else release();
  // The software encoder may still have asked the input to rescale until now.
  captureScreenInput_.reset();
  // The empty block waits for audio blocks queued before it, so none is encoding when the volume
  // listeners are removed.
  if (audioCaptureQueue_) audioCaptureQueue_->sync([] {});
  if (audioEncoder_) audioEncoder_->stopRecording(*this);
}

void KXScreenRecorder::captureOutputVideo(const std::shared_ptr<const VideoFrame>& sampleBuffer) {
  if (!recording_.load(std::memory_order_relaxed) || !sampleBuffer) return;
  std::shared_ptr<const VideoFrame> sample = sampleBuffer;
  {
    std::lock_guard lock(frozenMutex_);
    // While suspended, the first frame is kept and repeated in place of new ones; on resume the
    // kept frame is dropped and live frames flow again.
    if (suspended_.load(std::memory_order_relaxed)) {
      // Pictures are immutable once delivered, so keeping a reference freezes it.
      if (!lastSampleBufferRef_) lastSampleBufferRef_ = sampleBuffer;
      else sample = lastSampleBufferRef_;
    } else if (lastSampleBufferRef_) {
      lastSampleBufferRef_.reset();
    }
  }
  // Repeated frozen frames count too. With interval 3, frames 3, 6, 9 … are skipped, turning 30
  // fps into 20 fps; 0 skips none.
  captureFrameCounter_ += 1;
  const int32_t interval = abandonSingleFrameInterval_.load(std::memory_order_relaxed);
  if (interval != 0 && captureFrameCounter_ % interval == 0) return;
  if (isHardEncoder_) {
    if (h264Encoder_) h264Encoder_->encodeFrameSampleBuffer(sample);
  } else {
    videoEncode(sample);
  }
}

void KXScreenRecorder::videoEncode(const std::shared_ptr<const VideoFrame>& sampleBuffer) {
  if (softwareEncoder_) {
    softwareEncoder_->videoEncodeCVImageBuffer(*this, sampleBuffer);
  } else if (!missingEncoderLogged_) {
    missingEncoderLogged_ = true;
    ZWNLOG_ERROR("no software encoder: pictures are not encoded");
  }
}

void KXScreenRecorder::captureOutputAudio(const std::shared_ptr<const AudioSampleBuffer>& sampleBuffer) {
  // Sound arriving when not recording, or an empty buffer, is dropped.
  if (!recording_.load(std::memory_order_relaxed) || !sampleBuffer) return;
  if (audioEncoder_) audioEncoder_->audioEncoder(*this, sampleBuffer);
}

}  // namespace kx
