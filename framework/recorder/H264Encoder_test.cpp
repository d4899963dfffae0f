// The hardware encoder path: what it asks of the compression session, the
// shape of what it hands to the delegate, and the libavcodec backend end to end.
#include "recorder/H264Encoder.h"

#include <gtest/gtest.h>

#include <iostream>
#include <mutex>

#include "base/settings.h"
#include "platform/av_compression_session.h"
#include "testing/fake_compression_session.h"
#include "testing/h264_decoder.h"
#include "testing/test_env.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kx {
namespace {

using platform::EncodedSample;
using platform::VideoFrame;
using testing::FakeCompressionSessionFactory;
using testing::lengthPrefixed;

// One delegate call of encoded data: the bytes passed in and whether the call was flagged as a key
// frame.
struct Unit {
  Bytes data;
  bool key;
};

// Records every delegate call in arrival order under a mutex, because calls arrive on the
// encoder's callback queue while the test thread reads the results afterwards. When an expected
// queue is given, a call that arrives off that queue sets offQueue, and the test thread then
// asserts on it.
class RecordingDelegate : public KXScreenRecorderDelegate {
 public:
  explicit RecordingDelegate(SerialQueue* expectedQueue = nullptr) : queue_(expectedQueue) {}
  // Only the latest parameter sets and size are kept. The events list shows how often they
  // arrived.
  void gotSpsPps(const Bytes& sps, const Bytes& pps, Size size) override {
    std::lock_guard lock(mutex);
    check();
    events.push_back("spspps");
    this->sps = sps;
    this->pps = pps;
    recSize = size;
  }
  void gotEncodedData(const Bytes& data, bool keyFrame) override {
    std::lock_guard lock(mutex);
    check();
    events.push_back(keyFrame ? "key" : "delta");
    units.push_back({data, keyFrame});
  }
  // Without an expected queue, nothing is ever flagged.
  void check() {
    if (queue_ && !queue_->isCurrent()) offQueue = true;
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<Unit> units;
  Bytes sps, pps;
  Size recSize;
  bool offQueue = false;

 private:
  SerialQueue* queue_;
};

// Installs a factory for one test and resets it to nullptr at scope end, so the fake does not
// reach the tests that follow.
class FactoryScope {
 public:
  explicit FactoryScope(std::shared_ptr<platform::CompressionSessionFactory> f) {
    platform::setCompressionSessionFactoryForTesting(std::move(f));
  }
  ~FactoryScope() { platform::setCompressionSessionFactoryForTesting(nullptr); }
};

// Preparing at 1920×1080 must create exactly one session with the hardware-acceleration
// specification. end() must then complete and invalidate that session and drop the encoder's
// pointer to it.
TEST(H264Encoder, ConfiguresTheSessionInTheGivenOrder) {
  auto fake = std::make_shared<FakeCompressionSessionFactory>();
  FactoryScope scope(fake);
  testing::LogCapture log;
  H264Encoder enc;
  enc.setFps(30);
  enc.setOutStream(3);
  enc.setKeyInterval(300);
  enc.prepareEncodeWithWidth(1920, 1080);
  ASSERT_EQ(fake->sessions().size(), 1u);
  auto& s = *fake->sessions()[0];
  EXPECT_EQ(s.width, 1920);
  EXPECT_EQ(s.height, 1080);
  EXPECT_EQ(s.spec.at(platform::kEncoderSpecification_EnableHardwareAcceleratedVideoEncoder), Value(true));
  using P = std::pair<std::string, Value>;
  // properties is an ordered vector, so the order and the number of properties are checked as well
  // as their values.
  EXPECT_EQ(s.properties, (std::vector<P>{
                              {"MaxFrameDelayCount", Value(3)},
                              {"RealTime", Value(true)},
                              {"ProfileLevel", Value(std::string("H264_High_AutoLevel"))},
                              {"Quality", Value(1.0)},
                              {"ExpectedFrameRate", Value(30)},
                              {"AllowFrameReordering", Value(false)},
                              {"UsingHardwareAcceleratedVideoEncoder", Value(true)},
                              {"AverageBitRate", Value(201326592)},
                              {"MaxKeyFrameInterval", Value(300)},
                          }));
  EXPECT_TRUE(s.prepared);
  EXPECT_TRUE(log.contains("期望帧率 fps ---- 30 码率 bitRate:201326592 outStream:3"));
  enc.end();
  EXPECT_TRUE(s.completed);
  EXPECT_TRUE(s.invalidated);
  EXPECT_EQ(enc.compressionSession(), nullptr);
}

// The fake session calls the output callback once per encoded picture with a scripted sample. The
// counter n picks the script, so the five pictures run cases 0 to 4 in turn.
TEST(H264Encoder, OneLengthPrefixedUnitPerCallAfterTheParameterSets) {
  auto fake = std::make_shared<FakeCompressionSessionFactory>();
  FactoryScope scope(fake);
  const Bytes sps{0x67, 0x64, 0x00, 0x28}, pps{0x68, 0xee, 0x3c, 0x80};
  const Bytes sei{0x06, 0x05, 0x01, 0xaa}, idr{0x65, 0x88, 0x84, 0x00, 0x10}, slice{0x41, 0x9a, 0x02};
  int n = 0;
  fake->onFrame = [&](testing::FakeSessionRecord&, const platform::CompressionSession::OutputCallback& cb) {
    EncodedSample s;
    // Every sample carries the same parameter sets. The events show they are passed on only for
    // the key frame.
    s.parameterSets = {sps, pps};
    switch (n++) {
      case 0:  // key frame: SEI and IDR slice
        s.data = lengthPrefixed({sei, idr});
        cb(0, &s);
        break;
      case 1:  // delta frame with one slice
        s.notSync = true;
        s.data = lengthPrefixed({slice});
        cb(0, &s);
        break;
      // One zero-length unit makes a 4-byte buffer holding only the length prefix, so nothing is
      // delivered.
      case 2:  // total length 4: nothing
        s.notSync = true;
        s.data = lengthPrefixed({Bytes{}});
        cb(0, &s);
        break;
      // The first unit is complete and is delivered. The second unit's prefix says 10 bytes, but
      // after trimming only 7 follow, so the scan stops there.
      case 3: {  // second unit's length runs past the end: the scan stops
        s.notSync = true;
        s.data = lengthPrefixed({slice});
        Bytes bad = lengthPrefixed({Bytes(10, 0x41)});
        bad.resize(bad.size() - 3);
        s.data.insert(s.data.end(), bad.begin(), bad.end());
        cb(0, &s);
        break;
      }
      // A non-zero status with no sample, then a sample whose data is not ready: neither may reach
      // the delegate.
      case 4:  // encoder error and incomplete data: nothing
        cb(-12911, nullptr);
        s.dataReady = false;
        cb(0, &s);
        break;
    }
  };
  H264Encoder enc;
  auto d = std::make_shared<RecordingDelegate>(&enc.videoEncodeCallbackQueue());
  enc.setDelegate(d);
  enc.prepareEncodeWithWidth(320, 240);
  VideoFrame f(320, 240);
  // The results are read right after the loop, with no wait for the callback queue.
  for (int i = 0; i < 5; ++i) enc.encodeFrameImageBuffer(f);

  std::lock_guard lock(d->mutex);
  EXPECT_FALSE(d->offQueue) << "delegate calls arrive on KXSR_VIDEO_ENCODE_CALLBACK_QUEUE";
  // The key frame of case 0 gives one spspps event, then SEI and IDR as two separate key calls.
  // Cases 1 and 3 give one delta each, and cases 2 and 4 give nothing.
  EXPECT_EQ(d->events, (std::vector<std::string>{"spspps", "key", "key", "delta", "delta"}));
  // Parameter sets arrive with a 0,0,0,1 start code in front, while data units keep their 4-byte
  // length prefix.
  EXPECT_EQ(d->sps, (Bytes{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28}));
  EXPECT_EQ(d->pps, (Bytes{0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80}));
  EXPECT_EQ(d->recSize, (Size{320, 240}));
  ASSERT_EQ(d->units.size(), 4u);
  EXPECT_EQ(d->units[0].data, lengthPrefixed({sei}));
  EXPECT_EQ(d->units[1].data, lengthPrefixed({idr}));
  EXPECT_EQ(d->units[2].data, lengthPrefixed({slice}));
  EXPECT_EQ(d->units[3].data, lengthPrefixed({slice}));
}

// A picture at most one pixel off in each dimension keeps the session. 1283×720 replaces it, and
// the new session is 1282 wide. Time stamps are the picture's index within its session over 1000,
// so they restart at 0/1000.
TEST(H264Encoder, FollowsThePictureSizeAndRestartsTimeStamps) {
  auto fake = std::make_shared<FakeCompressionSessionFactory>();
  FactoryScope scope(fake);
  testing::LogCapture log;
  H264Encoder enc;
  enc.prepareEncodeWithWidth(1280, 720);
  VideoFrame a(1280, 720), b(1281, 721), c(1283, 720);
  for (int i = 0; i < 4; ++i) enc.encodeFrameImageBuffer(a);
  enc.encodeFrameImageBuffer(b);  // within one pixel: same session
  ASSERT_EQ(fake->sessions().size(), 1u);
  // The fifth picture of a session carries 4/1000 s.
  EXPECT_EQ(fake->sessions()[0]->timeStamps.back(), (std::pair<int64_t, int32_t>{4, 1000}));
  enc.encodeFrameImageBuffer(c);
  ASSERT_EQ(fake->sessions().size(), 2u);
  EXPECT_TRUE(fake->sessions()[0]->invalidated);
  EXPECT_EQ(fake->sessions()[1]->width, 1282);
  EXPECT_EQ(fake->sessions()[1]->height, 720);
  EXPECT_EQ(fake->sessions()[1]->timeStamps.front(), (std::pair<int64_t, int32_t>{0, 1000}));
  EXPECT_TRUE(log.contains("更改编码器分辨率为(1282,720) 采集图像pixelWidth:1283 pixelHeight:720"));
}

// Width 0 makes creation fail. createStatus then makes every later creation fail. The 64×64
// pictures differ from the requested size, so each one retries creation, and the pictures are lost
// while the session stays null. end() must cope with having no session.
TEST(H264Encoder, AFailedSessionLosesPicturesWithoutHarm) {
  auto fake = std::make_shared<FakeCompressionSessionFactory>();
  FactoryScope scope(fake);
  testing::LogCapture log;
  H264Encoder enc;
  enc.prepareEncodeWithWidth(0, 720);  // below 2 pixels: creation fails
  EXPECT_EQ(enc.compressionSession(), nullptr);
  EXPECT_TRUE(log.contains("硬件编码器开启失败！status = -12902"));
  fake->createStatus = -12908;
  VideoFrame f(64, 64);
  enc.encodeFrameImageBuffer(f);
  enc.encodeFrameImageBuffer(f);
  EXPECT_EQ(enc.compressionSession(), nullptr);
  enc.end();
}

// The libavcodec backend: the configured values reach libavcodec, and what
// comes out decodes to the picture that went in.
TEST(H264EncoderAv, ConfiguredValuesReachLibavcodec) {
  // No FactoryScope is used here, so prepareEncodeWithWidth creates a session of the libavcodec
  // backend.
  testing::ScopedSettingsRoot settings;
  testing::LogCapture log;
  H264Encoder enc;
  enc.setFps(30);
  enc.setOutStream(3);
  enc.setKeyInterval(300);
  enc.prepareEncodeWithWidth(640, 360);
  ASSERT_NE(enc.compressionSession(), nullptr);
  auto cfg = platform::avEncoderConfiguration(*enc.compressionSession());
  ASSERT_TRUE(cfg);
  // No encoder device on this machine: the hardware list is tried, then libx264.
  EXPECT_EQ(cfg->encoderName, "libx264");
  EXPECT_TRUE(log.contains("uses libx264"));
  EXPECT_EQ(cfg->width, 640);
  EXPECT_EQ(cfg->height, 360);
  EXPECT_EQ(cfg->bitRate, 201326592);
  // libx264 takes its bit rate in kbit/s, so 201326592 becomes 201326 kbit/s. That is 201326000
  // bit/s, which is 201326 after integer division by 1000.
  EXPECT_EQ(cfg->effectiveBitRate / 1000, 201326) << "libx264 counts in kbit/s";
  EXPECT_EQ(cfg->timeBaseNum, 1);
  EXPECT_EQ(cfg->timeBaseDen, 1000);
  EXPECT_EQ(cfg->frameRateNum, 30);
  EXPECT_EQ(cfg->frameRateDen, 1);
  EXPECT_EQ(cfg->gopSize, 300);
  EXPECT_EQ(cfg->maxBFrames, 0);
  EXPECT_EQ(cfg->profile, FF_PROFILE_H264_HIGH);
  EXPECT_EQ(cfg->tune, "zerolatency");
}

// The luma is a checkerboard of 16-pixel squares whose phase flips with t, so consecutive pictures
// differ. The chroma holds fixed gradients.
void drawPattern(VideoFrame& f, int t) {
  for (int y = 0; y < f.height(); ++y)
    for (int x = 0; x < f.width(); ++x)
      f.dataY()[y * f.strideY() + x] = uint8_t(((x / 16 + y / 16 + t) % 2) ? 200 : 40);
  for (int y = 0; y < f.chromaHeight(); ++y)
    for (int x = 0; x < f.chromaWidth(); ++x) {
      f.dataU()[y * f.strideU() + x] = uint8_t(90 + x % 60);
      f.dataV()[y * f.strideV() + x] = uint8_t(160 - y % 60);
    }
}

// Gathers one-unit calls into pictures: a picture begins with an SEI or
// delimiter, or with a slice whose first macroblock is 0, after a slice.
std::vector<Bytes> groupPictures(const std::vector<Unit>& units) {
  std::vector<Bytes> pictures;
  Bytes current;
  bool hasSlice = false;
  for (auto& u : units) {
    // A unit needs a 4-byte length, a NAL header and one slice-header byte, which makes six bytes.
    // Anything shorter is skipped.
    if (u.data.size() < 6) continue;
    // The low five bits of the NAL header are nal_unit_type: 1 is a non-IDR slice, 5 an IDR slice,
    // 6 SEI and 9 an access unit delimiter.
    const int type = u.data[4] & 0x1f;
    const bool slice = type == 1 || type == 5;
    // first_mb_in_slice is the first slice-header field, coded ue(v). A set top bit is the
    // single-bit code for 0, which marks the picture's first slice.
    const bool starts = (type == 6 || type == 9) || (slice && (u.data[5] & 0x80));
    // A picture is split only after it already holds a slice, so a leading SEI stays with the IDR
    // slice that follows it.
    if (starts && hasSlice) {
      pictures.push_back(current);
      current.clear();
      hasSlice = false;
    }
    current.insert(current.end(), u.data.begin(), u.data.end());
    hasSlice |= slice;
  }
  // Trailing units with no slice after them are not emitted as a picture.
  if (hasSlice) pictures.push_back(current);
  return pictures;
}

// Encodes 24 real pictures with libx264 and a key frame every 10 pictures, then decodes the
// delegate's output and compares it with the input.
TEST(H264EncoderAv, StreamDecodesToThePicturesThatWentIn) {
  testing::ScopedSettingsRoot settings;
  H264Encoder enc;
  auto d = std::make_shared<RecordingDelegate>(&enc.videoEncodeCallbackQueue());
  enc.setDelegate(d);
  enc.setKeyInterval(10);
  enc.prepareEncodeWithWidth(320, 240);
  std::vector<std::vector<uint8_t>> sources;
  const int kPictures = 24;
  for (int i = 0; i < kPictures; ++i) {
    VideoFrame f(320, 240);
    drawPattern(f, i);
    // Keeps a copy of each source luma plane for the PSNR comparison after decoding.
    sources.emplace_back(f.dataY(), f.dataY() + 320 * 240);
    enc.encodeFrameImageBuffer(f);
  }
  // end() completes pending pictures, so all output has reached the delegate before it is
  // inspected.
  enc.end();

  std::lock_guard lock(d->mutex);
  EXPECT_FALSE(d->offQueue);
  ASSERT_FALSE(d->units.empty());
  ASSERT_EQ(d->events.front(), "spspps");
  EXPECT_EQ(d->recSize, (Size{320, 240}));
  // 0x67 & 0x1f = 7 and 0x68 & 0x1f = 8, the H.264 NAL types of SPS and PPS, each behind a start
  // code.
  EXPECT_EQ(Bytes(d->sps.begin(), d->sps.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));
  EXPECT_EQ(Bytes(d->pps.begin(), d->pps.begin() + 5), (Bytes{0, 0, 0, 1, 0x68}));
  // One NAL unit per call; parameter sets come separately, before key frames.
  size_t bytes = 0, keyCalls = 0;
  for (size_t i = 0; i < d->units.size(); ++i) {
    auto types = testing::H264TestDecoder::nalTypes(d->units[i].data);
    // Each call must hold exactly one NAL unit, never an SPS or PPS. IDR slices must be flagged
    // key and non-IDR slices not.
    ASSERT_EQ(types.size(), 1u) << "call " << i;
    EXPECT_NE(types[0], 7);
    EXPECT_NE(types[0], 8);
    if (types[0] == 5) {
      EXPECT_TRUE(d->units[i].key);
    } else if (types[0] == 1) {
      EXPECT_FALSE(d->units[i].key);
    }
    keyCalls += d->units[i].key;
    bytes += d->units[i].data.size();
  }
  EXPECT_GT(keyCalls, 0u);
  int spsCount = 0;
  // Every spspps event must be immediately followed by a key call.
  for (size_t i = 0; i < d->events.size(); ++i) {
    if (d->events[i] == "spspps") {
      ++spsCount;
      ASSERT_LT(i + 1, d->events.size());
      EXPECT_EQ(d->events[i + 1], "key") << "parameter sets come right before a key frame";
    }
  }
  // Key frames at pictures 0, 10 and 20 of 24 give at least three sets.
  EXPECT_GE(spsCount, 3) << "a key frame every 10 pictures";
  std::cout << "[ figure ] libavcodec libx264 320x240 at outStream 3: " << bytes / kPictures
            << " bytes per picture over " << kPictures << " pictures\n";

  // Decode: group the units of each picture (a picture starts at a slice with first_mb 0).
  testing::H264TestDecoder dec;
  dec.addParameterSets(d->sps, d->pps);
  // Each grouped picture is fed to the decoder, and flush returns the pictures still held back.
  // All 24 must come out, and each luma plane must exceed 35 dB PSNR against its source.
  for (auto& picture : groupPictures(d->units)) ASSERT_TRUE(dec.decodePicture(picture)) << dec.lastError();
  dec.flush();
  ASSERT_EQ(dec.pictures().size(), size_t(kPictures));
  for (int i = 0; i < kPictures; ++i) {
    EXPECT_GT(testing::psnr(dec.pictures()[i].y, sources[i]), 35.0) << "picture " << i;
  }
}

}  // namespace
}  // namespace kx
