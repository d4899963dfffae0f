/*
 * Drives KXX264Encoder through a fake host and a recording delegate, then checks the delivered
 * units with a test H.264 decoder. Picture planes are sized exactly to the picture and end against
 * an inaccessible page, so any read past a plane, whether in the encoder or in x264, faults the
 * test. The cases cover the packed layout and decoded quality, the parameter table, key-frame
 * spacing, reopening on size changes, the oversize discard, refused pictures, packing-buffer
 * overflow, and reopening after close. Each case builds its own Fixture, so no state carries
 * between them.
 */
#include "recorder/KXX264Encoder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>

extern "C" {
#include <stdint.h>
#include <x264.h>
}

#include "testing/h264_decoder.h"
#include "testing/test_env.h"

namespace {

using kx::Bytes;
using kx::KXI420Picture;
using kx::testing::H264TestDecoder;

// Host with plain fields a case sets directly; setDiscardFrame writes discard, and every scale
// request is appended so its order can be checked.
struct FakeHost : kx::KXX264EncoderHost {
  bool isRecording = true;
  uint32_t fps = 30;
  int32_t stream = 3;
  double maxW = 1920, maxH = 1080;
  int64_t discard = 0;
  std::vector<double> scaleRequests;
  bool recording() const override { return isRecording; }
  uint32_t recFps() const override { return fps; }
  int32_t outStream() const override { return stream; }
  double maxOutputWidth() const override { return maxW; }
  double maxOutputHeight() const override { return maxH; }
  int64_t discardFrame() const override { return discard; }
  void setDiscardFrame(int64_t v) override { discard = v; }
  void updateInputScaleFactor(double w) override { scaleRequests.push_back(w); }
};

// Everything the delegate received, in order.
struct Recorded : kx::KXX264EncoderDelegate {
  // One record serves both kinds: a and b hold SPS and PPS for SpsPps, and a holds the packed
  // slices for Picture.
  struct Event {
    enum Kind { SpsPps, Picture } kind;
    Bytes a, b;
    bool key = false;
    int width = 0, height = 0;
  };
  std::vector<Event> events;
  void gotSpsPps(const Bytes& sps, const Bytes& pps, int w, int h) override {
    events.push_back({Event::SpsPps, sps, pps, false, w, h});
  }
  void gotEncodedData(const Bytes& data, bool key) override { events.push_back({Event::Picture, data, {}, key}); }
  size_t pictureCount() const {
    size_t n = 0;
    for (auto& e : events) n += e.kind == Event::Picture;
    return n;
  }
};

// One plane whose last byte sits right before an inaccessible page, so a
// read past the plane's end faults at once, in our code or inside x264.
class GuardedPlane {
 public:
  // Maps the data pages plus one more and protects the extra page, then places the plane so its
  // last byte ends at that page.
  explicit GuardedPlane(size_t bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages; for example 5000 bytes with 4096-byte pages gives 8192, and the
    // plane starts 3192 bytes into the mapping.
    dataPages_ = (bytes + page - 1) / page * page;
    mapping_ = static_cast<uint8_t*>(
        mmap(nullptr, dataPages_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(mapping_ + dataPages_, page, PROT_NONE);
    data_ = mapping_ + dataPages_ - bytes;
    size_ = bytes;
  }
  ~GuardedPlane() { munmap(mapping_, dataPages_ + size_t(sysconf(_SC_PAGESIZE))); }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* mapping_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t dataPages_ = 0;
  size_t size_ = 0;
};

// A synthetic picture: a gradient with a moving box and some texture, planes
// sized exactly to the picture (plus an optional stride padding) and guarded.
class TestPicture {
 public:
  // Each plane holds exactly (row width + padding) × rows bytes, with chroma of (width + 1) / 2 ×
  // (height + 1) / 2 samples.
  TestPicture(int width, int height, int frameIndex = 0, int padding = 0, bool noise = false)
      : width_(width),
        height_(height),
        cw_((width + 1) / 2),
        ch_((height + 1) / 2),
        y_(size_t(width + padding) * height),
        u_(size_t(cw_ + padding) * ch_),
        v_(size_t(cw_ + padding) * ch_) {
    // The seed depends only on frameIndex, so the same arguments give the same picture.
    std::mt19937 rng(uint32_t(frameIndex) * 7919u + 1);
    const int strideY = width + padding, strideC = cw_ + padding;
    // The padding columns are filled too, so stride bytes beyond the width hold defined values.
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < strideY; ++c) {
        int v = (c * 2 + r + frameIndex * 3) & 0xff;
        const int bx = (frameIndex * 4) % std::max(1, width), by = (frameIndex * 2) % std::max(1, height);
        if (c >= bx && c < bx + width / 6 && r >= by && r < by + height / 6) v = 235;
        if (noise) v = int(rng() & 0xff);
        y_.data()[size_t(r) * strideY + c] = uint8_t(v);
      }
    for (int r = 0; r < ch_; ++r)
      for (int c = 0; c < strideC; ++c) {
        u_.data()[size_t(r) * strideC + c] = uint8_t(noise ? rng() & 0xff : 128 + ((c + frameIndex) & 31));
        v_.data()[size_t(r) * strideC + c] = uint8_t(noise ? rng() & 0xff : 128 - ((r + frameIndex) & 31));
      }
    pic_.width = width;
    pic_.height = height;
    pic_.planes[0] = y_.data();
    pic_.planes[1] = u_.data();
    pic_.planes[2] = v_.data();
    pic_.strides[0] = strideY;
    pic_.strides[1] = strideC;
    pic_.strides[2] = strideC;
  }
  const KXI420Picture* get() const { return &pic_; }
  KXI420Picture& mutablePicture() { return pic_; }
  // The top-left w × h of the luma plane, packed.
  std::vector<uint8_t> luma(int w, int h) const {
    std::vector<uint8_t> out(size_t(w) * h);
    for (int r = 0; r < h; ++r)
      std::memcpy(out.data() + size_t(r) * w, pic_.planes[0] + size_t(r) * pic_.strides[0], w);
    return out;
  }

 private:
  int width_, height_, cw_, ch_;
  GuardedPlane y_, u_, v_;
  KXI420Picture pic_;
};

struct Fixture {
  FakeHost host;
  std::shared_ptr<Recorded> out = std::make_shared<Recorded>();
  std::unique_ptr<KXX264Encoder> encoder;
  // The encoder holds the delegate through a weak pointer, so out must outlive it; it is declared
  // before encoder, so it is destroyed after it.
  explicit Fixture(size_t socketBuffer = KXX264Encoder::kSocketBufferSize) {
    encoder = std::make_unique<KXX264Encoder>(host, out, socketBuffer);
  }
};

// Feeds every event to a decoder; returns false on a broken layout.
bool decodeAll(const Recorded& r, H264TestDecoder& dec) {
  // Parameter sets are added in the order they came, so each picture decodes with the sets sent
  // before it.
  for (auto& e : r.events) {
    if (e.kind == Recorded::Event::SpsPps) {
      dec.addParameterSets(e.a, e.b);
    } else if (!dec.decodePicture(e.a)) {
      return false;
    }
  }
  dec.flush();
  return true;
}

// Requires a 4-byte start code and at least one header byte after it.
bool startsWithStartCode(const Bytes& b) { return b.size() > 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1; }

}  // namespace

TEST(KXX264Encoder, EncodesSyntheticPicturesThatDecodeWithTheRightLayout) {
  Fixture f;
  kx::testing::LogCapture log;
  // 320 × 240 at the host's 30 fps gives a 900-picture key interval, so only the first of the 12
  // pictures is IDR.
  ASSERT_EQ(f.encoder->initVideoX264Width(320, 240), 0);
  EXPECT_TRUE(log.contains("initVideoX264Size:(320,240)"));
  std::vector<std::vector<uint8_t>> sources;
  for (int i = 0; i < 12; ++i) {
    TestPicture p(320, 240, i, /*padding=*/i % 2 ? 64 : 0);  // strides wider than the picture too
    f.encoder->videoEncodeCVImageBuffer(p.get());
    sources.push_back(p.luma(320, 240));
  }
  auto& ev = f.out->events;
  ASSERT_EQ(f.out->pictureCount(), 12u);
  // 13 events: one SpsPps before the single IDR, then 12 pictures.
  ASSERT_EQ(ev.size(), 13u);
  // Parameter sets first, with start codes, then the IDR picture.
  ASSERT_EQ(ev[0].kind, Recorded::Event::SpsPps);
  EXPECT_TRUE(startsWithStartCode(ev[0].a));
  EXPECT_TRUE(startsWithStartCode(ev[0].b));
  EXPECT_EQ(ev[0].a[4] & 0x1f, 7);
  EXPECT_EQ(ev[0].b[4] & 0x1f, 8);
  EXPECT_EQ(ev[0].width, 320);
  EXPECT_EQ(ev[0].height, 240);
  for (size_t i = 1; i < ev.size(); ++i) {
    ASSERT_EQ(ev[i].kind, Recorded::Event::Picture);
    // Slices only, each behind its own length; no SEI, no parameter sets.
    auto types = H264TestDecoder::nalTypes(ev[i].a);
    ASSERT_FALSE(types.empty()) << "picture " << i;
    // Type 5 marks the IDR slices of the first picture and type 1 the others; any SEI or parameter
    // set inside a picture would fail this.
    for (int t : types) EXPECT_EQ(t, i == 1 ? 5 : 1) << "picture " << i;
    EXPECT_EQ(ev[i].key, i == 1);
  }
  H264TestDecoder dec;
  ASSERT_TRUE(decodeAll(*f.out, dec)) << dec.lastError();
  ASSERT_EQ(dec.pictures().size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(dec.pictures()[i].width, 320);
    EXPECT_EQ(dec.pictures()[i].height, 240);
    EXPECT_GT(kx::testing::psnr(dec.pictures()[i].y, sources[i]), 35.0) << "picture " << i;
  }
}

TEST(KXX264Encoder, ParameterTableFollowsRateAndBitRateStep) {
  struct Case {
    uint32_t fps;
    int32_t outStream;
    int keyint, bitrate, vbvMax;
  };
  // Worked rows: 60 fps with step 1 gives keyint 1800, bitrate 1048576 / 1000 = 1048 and vbv
  // trunc(1258.29) = 1258; step 8 gives 8388 and 10066; step 0 gives zero for both.
  for (const Case& c : {Case{30, 3, 900, 3145, 3774}, Case{15, 3, 450, 3145, 3774}, Case{60, 1, 1800, 1048, 1258},
                        Case{30, 8, 900, 8388, 10066}, Case{25, 0, 750, 0, 0}}) {
    Fixture f;
    f.host.fps = c.fps;
    f.host.stream = c.outStream;
    f.encoder->initVideoX264Width(64, 64);
    const x264_param_t* p = f.encoder->parameters();
    ASSERT_NE(p, nullptr);
    SCOPED_TRACE(testing::Message() << "fps " << c.fps << " outStream " << c.outStream);
    EXPECT_EQ(p->i_keyint_max, c.keyint);
    EXPECT_EQ(p->rc.i_bitrate, c.bitrate);
    EXPECT_EQ(p->rc.i_vbv_max_bitrate, c.vbvMax);
    EXPECT_EQ(p->rc.i_vbv_buffer_size, c.vbvMax);
    EXPECT_EQ(p->i_fps_num, int(c.fps));
    EXPECT_EQ(p->i_fps_den, 1);
    EXPECT_EQ(p->i_timebase_num, int(c.fps));
    EXPECT_EQ(p->i_timebase_den, 1);
    EXPECT_EQ(p->i_level_idc, 30);
    EXPECT_EQ(p->i_csp, X264_CSP_I420);
    EXPECT_EQ(p->b_repeat_headers, 1);
    EXPECT_EQ(p->b_cabac, 1);
    EXPECT_EQ(p->i_cabac_init_idc, 0);
    EXPECT_EQ(p->i_threads, 1);
    EXPECT_EQ(p->rc.i_rc_method, X264_RC_CRF);
    EXPECT_FLOAT_EQ(p->rc.f_rate_tolerance, 1.0f);
    EXPECT_FLOAT_EQ(p->rc.f_rf_constant, 10.0f);
    EXPECT_FLOAT_EQ(p->rc.f_rf_constant_max, 30.0f);
    EXPECT_EQ(p->b_deblocking_filter, 1);
    EXPECT_EQ(p->i_deblocking_filter_alphac0, 0);
    EXPECT_EQ(p->i_deblocking_filter_beta, 0);
    EXPECT_EQ(p->i_bframe, 0);  // zero-latency tune
  }
}

TEST(KXX264Encoder, KeyFramesComeAtTheKeyIntervalWithParameterSetsBeforeEach) {
  Fixture f;
  // At 2 fps the key interval is 2 × 30 = 60 pictures.
  f.host.fps = 2;  // key interval 60
  ASSERT_EQ(f.encoder->initVideoX264Width(64, 48), 0);
  for (int i = 0; i < 125; ++i) {
    TestPicture p(64, 48, i);
    f.encoder->videoEncodeCVImageBuffer(p.get());
  }
  std::vector<size_t> keyPictures;
  size_t picture = 0;
  bool spsPending = false;
  for (auto& e : f.out->events) {
    if (e.kind == Recorded::Event::SpsPps) {
      spsPending = true;
      continue;
    }
    if (e.key) {
      keyPictures.push_back(picture);
      EXPECT_TRUE(spsPending) << "IDR picture " << picture << " without parameter sets before it";
    } else {
      EXPECT_FALSE(spsPending) << "parameter sets before P picture " << picture;
    }
    spsPending = false;
    ++picture;
  }
  EXPECT_EQ(picture, 125u);
  // With 125 pictures and keyint 60, IDR pictures fall at 0, 60 and 120, each preceded by exactly
  // one SpsPps event.
  EXPECT_EQ(keyPictures, (std::vector<size_t>{0, 60, 120}));
  H264TestDecoder dec;
  ASSERT_TRUE(decodeAll(*f.out, dec));
  EXPECT_EQ(dec.pictures().size(), 125u);
}

// Each row starts from an encoder open at 1280 × 720 and hands it one picture.
TEST(KXX264Encoder, ReopensOnSizeChangesAndWheneverAPictureIsSmaller) {
  struct Case {
    int w, h;
    bool reopen;
    int openW, openH;
  };
  for (const Case& c : {
           // Rows 2 and 5 show the rule: a picture one pixel larger in either direction keeps the
           // open size, while two more pixels, or any fewer, reopen at the picture's size rounded
           // down to even.
           Case{1280, 720, false, 1280, 720},
           Case{1281, 721, false, 1280, 720},
           Case{1282, 720, true, 1282, 720},
           Case{1283, 721, true, 1282, 720},
           Case{1283, 720, true, 1282, 720},
           Case{1279, 720, true, 1278, 720},  // one pixel narrower: x264 would read past each row
           Case{1280, 719, true, 1280, 718},  // one pixel lower: x264 would read past the plane
           Case{1279, 719, true, 1278, 718},
           Case{640, 360, true, 640, 360},
       }) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    // The lambda lets each ASSERT end only its own row, not the whole case.
    [&] {
      Fixture f;
      ASSERT_EQ(f.encoder->initVideoX264Width(1280, 720), 0);
      TestPicture first(1280, 720, 0);
      f.encoder->videoEncodeCVImageBuffer(first.get());
      const uint64_t opens = f.encoder->openCount();
      f.out->events.clear();

      TestPicture p(c.w, c.h, 1);
      f.encoder->videoEncodeCVImageBuffer(p.get());
      EXPECT_EQ(f.encoder->openCount(), opens + (c.reopen ? 1 : 0));
      EXPECT_EQ(f.encoder->openWidth(), c.openW);
      EXPECT_EQ(f.encoder->openHeight(), c.openH);
      // A reopen resets the count to the one new picture; otherwise it counts both.
      EXPECT_EQ(f.encoder->framesSinceOpen(), c.reopen ? 1 : 2);
      ASSERT_EQ(f.out->pictureCount(), 1u);
      if (c.reopen) {
        // A reopened encoder starts with parameter sets of its size and an IDR picture.
        ASSERT_EQ(f.out->events.size(), 2u);
        EXPECT_EQ(f.out->events[0].width, c.openW);
        EXPECT_EQ(f.out->events[0].height, c.openH);
        EXPECT_TRUE(f.out->events[1].key);
        H264TestDecoder dec;
        ASSERT_TRUE(decodeAll(*f.out, dec));
        ASSERT_EQ(dec.pictures().size(), 1u);
        EXPECT_EQ(dec.pictures()[0].width, c.openW);
        EXPECT_EQ(dec.pictures()[0].height, c.openH);
        EXPECT_GT(kx::testing::psnr(dec.pictures()[0].y, p.luma(c.openW, c.openH)), 35.0);
      } else {
        EXPECT_FALSE(f.out->events[0].key);
      }
    }();
  }
}

TEST(KXX264Encoder, FirstPictureOpensTheEncoderWithoutSetUp) {
  Fixture f;
  // No set-up: the first picture makes the record at 100 × 74, rounded down to even.
  TestPicture p(101, 75, 0);
  f.encoder->videoEncodeCVImageBuffer(p.get());
  EXPECT_EQ(f.encoder->openWidth(), 100);
  EXPECT_EQ(f.encoder->openHeight(), 74);
  EXPECT_EQ(f.out->pictureCount(), 1u);
}

TEST(KXX264Encoder, OversizePictureIsDiscardedWithTheNextThirtyWhileTheCaptureShrinks) {
  Fixture f;
  kx::testing::LogCapture log;
  // The guard compares with 64, the whole-number part of 64.9, so a 65-wide picture counts as
  // oversize.
  f.host.maxW = 64.9;  // the guard compares with the whole-number part
  f.host.maxH = 48;
  ASSERT_EQ(f.encoder->initVideoX264Width(64, 48), 0);
  TestPicture big(65, 48, 0);
  f.encoder->videoEncodeCVImageBuffer(big.get());
  EXPECT_EQ(f.out->events.size(), 0u);
  // The oversize picture itself is dropped and sets the count to 30; the next 30 pictures each
  // spend one.
  EXPECT_EQ(f.host.discard, 30);
  EXPECT_EQ(f.host.scaleRequests, std::vector<double>{65});
  EXPECT_TRUE(log.contains("屏幕图片分辨率(65,48)大于可输出的最大分辨率(64.900000,48.000000)"));

  TestPicture fits(64, 48, 1);
  // The discard count is read before the size, so these fitting pictures are dropped too; the 31st
  // is encoded.
  for (int i = 0; i < 30; ++i) f.encoder->videoEncodeCVImageBuffer(fits.get());
  EXPECT_EQ(f.out->pictureCount(), 0u);
  EXPECT_EQ(f.host.discard, 0);
  f.encoder->videoEncodeCVImageBuffer(fits.get());
  EXPECT_EQ(f.out->pictureCount(), 1u);

  TestPicture tall(64, 49, 2);
  f.encoder->videoEncodeCVImageBuffer(tall.get());
  // Height alone can trigger it; the scale request still passes the width, 64.
  EXPECT_EQ(f.host.discard, 30);
  EXPECT_EQ(f.host.scaleRequests, (std::vector<double>{65, 64}));
}

TEST(KXX264Encoder, PicturesItCannotEncodeAreSkipped) {
  Fixture f;
  kx::testing::LogCapture log;
  ASSERT_EQ(f.encoder->initVideoX264Width(64, 48), 0);
  f.encoder->videoEncodeCVImageBuffer(nullptr);

  // A width of 1 rounds down to 0, so the encoder logs the bad size and returns before reopening.
  TestPicture thin(1, 500, 0);
  f.encoder->videoEncodeCVImageBuffer(thin.get());
  EXPECT_TRUE(log.contains("分辨率异常(0,500)"));

  TestPicture narrowStride(64, 48, 0);
  // A luma stride of 32 is less than the open width of 64, so the picture is skipped before x264
  // sees it.
  narrowStride.mutablePicture().strides[0] = 32;
  f.encoder->videoEncodeCVImageBuffer(narrowStride.get());
  TestPicture noPlane(64, 48, 0);
  noPlane.mutablePicture().planes[2] = nullptr;
  f.encoder->videoEncodeCVImageBuffer(noPlane.get());
  EXPECT_EQ(f.out->events.size(), 0u);

  // Not recording: nothing is encoded or delivered.
  f.host.isRecording = false;
  TestPicture p(64, 48, 0);
  f.encoder->videoEncodeCVImageBuffer(p.get());
  EXPECT_EQ(f.out->events.size(), 0u);
  // No earlier picture reached x264, since each was refused before encoding, so the count is still
  // 0.
  EXPECT_EQ(f.encoder->framesSinceOpen(), 0);

  // The encoder still works afterwards.
  f.host.isRecording = true;
  f.encoder->videoEncodeCVImageBuffer(p.get());
  EXPECT_EQ(f.out->pictureCount(), 1u);

  // Opening at zero size fails and reports it.
  EXPECT_EQ(f.encoder->initVideoX264Width(0, 48), -1);
  EXPECT_FALSE(f.encoder->isOpen());
}

TEST(KXX264Encoder, PictureTooLargeForThePackingBufferIsSkippedAndTheNextIsAKeyFrame) {
  // A 4096-byte packing buffer is too small for a noisy 128 × 128 picture at this quality.
  Fixture f(/*socketBuffer=*/4096);
  kx::testing::LogCapture log;
  ASSERT_EQ(f.encoder->initVideoX264Width(128, 128), 0);
  // Noise in all three planes leaves little for the encoder to compress, so the packed slices
  // overflow the buffer.
  TestPicture noisy(128, 128, 0, 0, /*noise=*/true);
  f.encoder->videoEncodeCVImageBuffer(noisy.get());
  EXPECT_EQ(f.out->pictureCount(), 0u);
  EXPECT_TRUE(log.contains("exceeds the 4096-byte packing buffer"));

  // A flat picture fits; it comes as a fresh IDR picture so the stream decodes.
  f.out->events.clear();
  TestPicture flat(128, 128, 1);
  f.encoder->videoEncodeCVImageBuffer(flat.get());
  ASSERT_EQ(f.out->pictureCount(), 1u);
  // Two events: the parameter sets x264 repeats before the forced IDR, then the IDR picture.
  ASSERT_EQ(f.out->events.size(), 2u);
  EXPECT_TRUE(f.out->events[1].key);
  H264TestDecoder dec;
  ASSERT_TRUE(decodeAll(*f.out, dec));
  EXPECT_EQ(dec.pictures().size(), 1u);
}

TEST(KXX264Encoder, CloseThenNextPictureReopens) {
  Fixture f;
  ASSERT_EQ(f.encoder->initVideoX264Width(64, 48), 0);
  f.encoder->close();
  EXPECT_FALSE(f.encoder->isOpen());
  TestPicture p(64, 48, 0);
  f.encoder->videoEncodeCVImageBuffer(p.get());
  EXPECT_TRUE(f.encoder->isOpen());
  // close keeps the record, so the next picture reopens at 64 × 48 and starts with parameter sets
  // and an IDR picture.
  ASSERT_EQ(f.out->events.size(), 2u);
  EXPECT_TRUE(f.out->events[1].key);
}
