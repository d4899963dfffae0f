#pragma once
// KXScreenRecorder: captures the main display, the last screen or one window
// together with the sound of the loopback device, encodes pictures as H.264
// and sound as AAC-ELD, and hands every encoded unit to its delegate.
//
// Threads: start and stop on the main thread; video samples on the queue
// "com.quandel.queue.video.output", audio samples on
// "com.quandel.queue.audio.output", both made anew per start. `recording`,
// `suspended` and `abandonSingleFrameInterval` are written on the main thread
// and read on the capture queues, hence atomic.
//
// A window (recScreenId > 0), and the last screen when there are several, are
// captured by a repeating timer on the main run loop driving KXWindowCapture
// instead of the screen input; those pictures go straight to the selected
// encoder, never frozen by the routing nor thinned by the drop interval (the
// capture freezes them itself while suspended).
//
// Encoders: the hardware path is H264Encoder; the software H.264 path
// (KXX264Encoder) and the AAC-ELD path (KXAACEncoder) sit behind the two
// small interfaces below, run on the video and audio queue respectively, and
// can be replaced (tests put recording fakes there).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/run_loop.h"
#include "platform/audio_system.h"
#include "platform/screen.h"
#include "recorder/H264Encoder.h"
#include "recorder/KXScreenRecorderDelegate.h"
#include "recorder/KXWindowCapture.h"

namespace kx {

class KXScreenRecorder;

// The software H.264 encoder (x264). Every call runs on the video queue.
class KXSoftwareVideoEncoder {
 public:
  virtual ~KXSoftwareVideoEncoder() = default;
  virtual bool initVideoX264Width(KXScreenRecorder& recorder, int width, int height) = 0;
  virtual void videoEncodeCVImageBuffer(KXScreenRecorder& recorder,
                                        const std::shared_ptr<const platform::VideoFrame>& imageBuffer) = 0;
  virtual void close(KXScreenRecorder& recorder) = 0;
};

// The AAC encoder with its volume gain. start/stop frame a recording (volume
// listeners); audioEncoder runs on the audio queue.
class KXAudioSampleEncoder {
 public:
  virtual ~KXAudioSampleEncoder() = default;
  virtual void initAudioEncoder(KXScreenRecorder& recorder) = 0;
  virtual void startRecording(KXScreenRecorder& recorder) = 0;
  virtual void audioEncoder(KXScreenRecorder& recorder,
                            const std::shared_ptr<const platform::AudioSampleBuffer>& sampleBuffer) = 0;
  virtual void stopRecording(KXScreenRecorder& recorder) = 0;
};

class KXScreenRecorder : public KXWindowCaptureHost {
 public:
  static constexpr const char* kVideoQueueLabel = "com.quandel.queue.video.output";
  static constexpr const char* kAudioQueueLabel = "com.quandel.queue.audio.output";

  KXScreenRecorder();
  ~KXScreenRecorder() override;
  KXScreenRecorder(const KXScreenRecorder&) = delete;
  KXScreenRecorder& operator=(const KXScreenRecorder&) = delete;

  void startRecordOutputSize(Size maxOutputSize, int64_t recScreenId);
  void updateInputScaleFactor(double measuredWidth);
  std::optional<platform::Screen> lastScreen() const;
  bool startRecording();
  void stop();

  // Sample callbacks of the two outputs (on their queues).
  void captureOutputVideo(const std::shared_ptr<const platform::VideoFrame>& sampleBuffer);
  void captureOutputAudio(const std::shared_ptr<const platform::AudioSampleBuffer>& sampleBuffer);
  void videoEncode(const std::shared_ptr<const platform::VideoFrame>& sampleBuffer);

  // Properties.
  std::shared_ptr<KXScreenRecorderDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<KXScreenRecorderDelegate> delegate);
  uint32_t recFps() const { return recFps_; }
  void setRecFps(uint32_t fps);
  int32_t keyInterval() const { return keyInterval_; }
  void setKeyInterval(int32_t v) { keyInterval_ = v; }
  int32_t outStream() const { return outStream_; }
  void setOutStream(int32_t v) { outStream_ = v; }
  int64_t recScreenId() const override { return recScreenId_.load(std::memory_order_relaxed); }
  // While a window is recorded, another window number switches the capture to
  // that window at its next shot, without a restart.
  void setRecScreenId(int64_t v) { recScreenId_.store(v, std::memory_order_relaxed); }
  Size maxOutputSize() const { return maxOutputSize_; }
  void setMaxOutputSize(Size s) { maxOutputSize_ = s; }
  bool recording() const override { return recording_.load(std::memory_order_relaxed); }
  bool isHardEncoder() const { return isHardEncoder_; }
  void setIsHardEncoder(bool v) { isHardEncoder_ = v; }
  bool suspended() const override { return suspended_.load(std::memory_order_relaxed); }
  void setSuspended(bool v) { suspended_.store(v, std::memory_order_relaxed); }
  bool disableAudio() const { return disableAudio_; }
  void setDisableAudio(bool v) { disableAudio_ = v; }
  int32_t abandonSingleFrameInterval() const { return abandonSingleFrameInterval_.load(std::memory_order_relaxed); }
  void setAbandonSingleFrameInterval(int32_t v) { abandonSingleFrameInterval_.store(v, std::memory_order_relaxed); }

  // The software and sound encoders (x264 and fdk-aac by default); none
  // means pictures (or sound) of that path are not encoded.
  void setSoftwareVideoEncoder(std::shared_ptr<KXSoftwareVideoEncoder> encoder) { softwareEncoder_ = std::move(encoder); }
  void setAudioSampleEncoder(std::shared_ptr<KXAudioSampleEncoder> encoder) { audioEncoder_ = std::move(encoder); }

  // State the plugged encoders and the owner's checks read.
  Size recorderScreenSize() const { return recorderScreenSize_; }
  int64_t captureFrameCounter() const { return captureFrameCounter_; }
  int64_t discardFrame() const { return discardFrame_; }
  void setDiscardFrame(int64_t v) { discardFrame_ = v; }
  platform::ScreenInput* captureScreenInput() const { return captureScreenInput_.get(); }
  bool screenInputRunning() const { return screenInputAdded_; }
  platform::AudioInput* audioCaptureSession() const { return audioCaptureSession_.get(); }
  std::optional<platform::AudioCaptureDevice> deviceInput() const { return deviceInput_; }
  std::shared_ptr<H264Encoder> h264Encoder() const { return h264Encoder_; }
  SerialQueue* screenCaptureQueue() const { return screenCaptureQueue_.get(); }
  SerialQueue* audioCaptureQueue() const { return audioCaptureQueue_.get(); }
  std::shared_ptr<const platform::VideoFrame> lastSampleBufferRef() const;
  // The timer of window and last-screen capture while one runs, and the capture it drives.
  std::shared_ptr<Timer> screenCaptureTimer() const { return screenCaptureTimer_; }
  KXWindowCapture& windowCapture() const { return *windowCapture_; }

  // KXWindowCaptureHost (the timer-driven capture, on the video queue).
  double maxOutputWidth() const override { return maxOutputSize_.width; }
  double maxOutputHeight() const override { return maxOutputSize_.height; }
  std::optional<platform::WindowRect> lastScreenFrame() const override { return lastScreenFrame_; }
  double backingScaleFactor() const override { return captureBackingScale_; }
  void encodePicture(const std::shared_ptr<const platform::VideoFrame>& picture) override;

 private:
  enum class TimerCapture { None, LastScreen, WindowShot };
  void scheduleCaptureTimer(TimerCapture action);

  std::optional<platform::Screen> referenceScreen() const;

  std::weak_ptr<KXScreenRecorderDelegate> delegate_;
  uint32_t recFps_ = 30;
  int32_t keyInterval_ = 300;
  int32_t outStream_ = 3;
  std::atomic<int64_t> recScreenId_{0};
  Size maxOutputSize_{1920, 1080};
  std::atomic<bool> recording_{false};
  bool isHardEncoder_ = false;
  std::atomic<bool> suspended_{false};
  bool disableAudio_ = false;
  std::atomic<int32_t> abandonSingleFrameInterval_{0};

  std::unique_ptr<SerialQueue> screenCaptureQueue_;
  std::unique_ptr<SerialQueue> audioCaptureQueue_;
  mutable std::mutex frozenMutex_;
  std::shared_ptr<const platform::VideoFrame> lastSampleBufferRef_;
  std::unique_ptr<platform::ScreenInput> captureScreenInput_;
  bool screenInputAdded_ = false;
  std::unique_ptr<platform::AudioInput> audioCaptureSession_;
  std::optional<platform::AudioCaptureDevice> deviceInput_;
  std::shared_ptr<H264Encoder> h264Encoder_;
  Size recorderScreenSize_;
  std::shared_ptr<Timer> screenCaptureTimer_;
  TimerCapture timerCapture_ = TimerCapture::None;
  // The screen layout as the start found it: asking the platform for the
  // screen list on every shot would cost a display connection each time.
  std::optional<platform::WindowRect> lastScreenFrame_;
  double captureBackingScale_ = 1;
  int64_t captureFrameCounter_ = 0;
  int64_t discardFrame_ = 0;
  bool missingEncoderLogged_ = false;

  std::shared_ptr<KXSoftwareVideoEncoder> softwareEncoder_;
  std::shared_ptr<KXAudioSampleEncoder> audioEncoder_;
  // Last: it uses the video queue until it is gone.
  std::unique_ptr<KXWindowCapture> windowCapture_;
};

}  // namespace kx

using kx::KXScreenRecorder;
