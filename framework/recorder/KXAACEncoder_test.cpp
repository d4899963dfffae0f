/*
 * Checks KXAACEncoder against a fake volume source and the real fdk-aac library. FakeVolume stands
 * in for the system output and can fire its listeners. Units collects delivered access units, and
 * Fixture wires both to one encoder. The tests cover the parameter table, the gain arithmetic,
 * volume reading and listener lifetime, block gathering with its drop cases, the output size and
 * bit rate, and a round trip through fdk-aac's decoder that measures frequency, channels and
 * level.
 */
#include "recorder/KXAACEncoder.h"

#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "testing/test_env.h"

namespace {

using kx::Bytes;

// By default it reports device 42, volume 1 and not muted. Tokens start at 7, never 0, because 0
// means refusal, and the map keyed by token lets a test check which listener was removed.
struct FakeVolume : kx::KXAudioVolumeSource {
  std::optional<uint32_t> device = 42;
  std::optional<double> volume = 1.0;
  std::optional<bool> muted = false;
  bool refuseListeners = false;
  std::mutex mutex;
  std::map<uint64_t, std::function<void()>> listeners;
  uint64_t next = 7;
  std::optional<uint32_t> defaultOutputDevice() override { return device; }
  std::optional<double> outputVolume() override { return volume; }
  std::optional<bool> outputMuted() override { return muted; }
  uint64_t addChangeListener(std::function<void()> l) override {
    if (refuseListeners) return 0;
    std::lock_guard lock(mutex);
    listeners[next] = std::move(l);
    return next++;
  }
  void removeChangeListener(uint64_t token) override {
    std::lock_guard lock(mutex);
    listeners.erase(token);
  }
  // Copies the listeners under the lock and calls them outside it, so a listener may add or remove
  // listeners without deadlocking on the mutex.
  void fire() {
    std::vector<std::function<void()>> copy;
    {
      std::lock_guard lock(mutex);
      for (auto& [k, l] : listeners) copy.push_back(l);
    }
    for (auto& l : copy) l();
  }
};

// Has no lock, because encodeBlock delivers on the thread that calls audioEncoder.
struct Units : kx::KXAACEncoderDelegate {
  std::vector<Bytes> units;
  void gotAudioAACEncodedData(const Bytes& d) override { units.push_back(d); }
};

Bytes pcmBytes(const std::vector<int16_t>& samples) {
  Bytes b(samples.size() * 2);
  std::memcpy(b.data(), samples.data(), b.size());
  return b;
}

// Reads sendPos() / 2 samples from the front of the send buffer.
std::vector<int16_t> pendingSamples(const KXAACEncoder& e) {
  std::vector<int16_t> s(e.sendPos() / 2);
  std::memcpy(s.data(), e.pendingPCM(), s.size() * 2);
  return s;
}

// Interleaved stereo sine, left at fl and right at fr, amplitude a (of full scale).
Bytes stereoSine(double fl, double fr, double a, int frames, int offset = 0) {
  std::vector<int16_t> s(size_t(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const double t = double(i + offset) / KXAACEncoder::kSampleRate;
    s[size_t(i) * 2] = int16_t(std::lround(a * 32767 * std::sin(2 * M_PI * fl * t)));
    s[size_t(i) * 2 + 1] = int16_t(std::lround(a * 32767 * std::sin(2 * M_PI * fr * t)));
  }
  return pcmBytes(s);
}

// volume and out are declared before encoder, so both exist when the encoder is built. out is held
// there as a weak pointer.
struct Fixture {
  std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>();
  std::shared_ptr<Units> out = std::make_shared<Units>();
  KXAACEncoder encoder{volume, out};
};

// Decodes raw AAC-ELD access units with fdk-aac's decoder set up from the
// encoder's AudioSpecificConfig; returns interleaved stereo PCM.
std::vector<int16_t> decode(const Bytes& asc, const std::vector<Bytes>& units, int* channelsOut = nullptr,
                            int* rateOut = nullptr) {
  // Raw units carry no header, so the decoder is configured from the AudioSpecificConfig before
  // any unit is fed.
  HANDLE_AACDECODER dec = aacDecoder_Open(TT_MP4_RAW, 1);
  UCHAR* conf[] = {const_cast<UCHAR*>(asc.data())};
  UINT confLen[] = {UINT(asc.size())};
  EXPECT_EQ(aacDecoder_ConfigRaw(dec, conf, confLen), AAC_DEC_OK);
  std::vector<int16_t> pcm;
  std::vector<INT_PCM> frame(4096);
  for (const Bytes& u : units) {
    UCHAR* buf[] = {const_cast<UCHAR*>(u.data())};
    UINT size[] = {UINT(u.size())};
    UINT valid = UINT(u.size());
    EXPECT_EQ(aacDecoder_Fill(dec, buf, size, &valid), AAC_DEC_OK);
    const AAC_DECODER_ERROR err = aacDecoder_DecodeFrame(dec, frame.data(), INT(frame.size()), 0);
    EXPECT_EQ(err, AAC_DEC_OK);
    if (err != AAC_DEC_OK) continue;
    CStreamInfo* info = aacDecoder_GetStreamInfo(dec);
    if (channelsOut) *channelsOut = info->numChannels;
    if (rateOut) *rateOut = info->sampleRate;
    // Appends frameSize × channels interleaved samples: 960 for one ELD frame of 480 stereo
    // frames.
    pcm.insert(pcm.end(), frame.begin(), frame.begin() + size_t(info->frameSize) * info->numChannels);
  }
  aacDecoder_Close(dec);
  return pcm;
}

// Frequency of one channel by counting upward zero crossings over a range.
double frequency(const std::vector<int16_t>& pcm, int channel, size_t fromFrame, size_t frames) {
  // Counts upward zero crossings. crossings − 1 whole periods lie between the first and the last
  // crossing. For example, 440 Hz over 22050 frames gives about 220 periods across about 22000
  // frames.
  int crossings = 0;
  size_t first = 0, last = 0;
  for (size_t i = fromFrame + 1; i < fromFrame + frames; ++i) {
    const int a = pcm[(i - 1) * 2 + channel], b = pcm[i * 2 + channel];
    if (a < 0 && b >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  // Fewer than two crossings span no full period, so 0 is returned.
  if (crossings < 2) return 0;
  return double(crossings - 1) * KXAACEncoder::kSampleRate / double(last - first);
}

double rms(const std::vector<int16_t>& pcm, int channel, size_t fromFrame, size_t frames) {
  double s = 0;
  for (size_t i = fromFrame; i < fromFrame + frames; ++i) s += double(pcm[i * 2 + channel]) * pcm[i * 2 + channel];
  return std::sqrt(s / double(frames));
}

}  // namespace

// Reads every entry of the parameter table back from the open encoder, then checks that a second
// initAudioEncoder replaces the handle and leaves it open.
TEST(KXAACEncoder, OpensWithTheParameterTable) {
  Fixture f;
  ASSERT_EQ(f.encoder.initAudioEncoder(), 0);
  EXPECT_TRUE(f.encoder.isOpen());
  EXPECT_EQ(f.encoder.frameLength(), 480u);
  EXPECT_FALSE(f.encoder.audioSpecificConfig().empty());
  EXPECT_EQ(f.encoder.encoderParameter(AACENC_AOT), 39u);
  EXPECT_EQ(f.encoder.encoderParameter(AACENC_BITRATE), 192000u);
  EXPECT_EQ(f.encoder.encoderParameter(AACENC_SAMPLERATE), 44100u);
  EXPECT_EQ(f.encoder.encoderParameter(AACENC_CHANNELMODE), UINT(MODE_2));
  EXPECT_EQ(f.encoder.encoderParameter(AACENC_AFTERBURNER), 1u);
  EXPECT_EQ(f.encoder.encoderParameter(AACENC_BITRATEMODE), 0u);
  EXPECT_EQ(f.encoder.encoderParameter(AACENC_CHANNELORDER), 1u);
  EXPECT_EQ(f.encoder.encoderParameter(AACENC_TRANSMUX), UINT(TT_MP4_RAW));
  EXPECT_EQ(f.encoder.encoderParameter(AACENC_SBR_MODE), 0u);
  EXPECT_EQ(f.encoder.encoderParameter(AACENC_GRANULE_LENGTH), 480u);
  // A second set-up replaces the first encoder.
  ASSERT_EQ(f.encoder.initAudioEncoder(), 0);
  EXPECT_TRUE(f.encoder.isOpen());
}

// Why the bit-rate mode is 0: this fdk-aac refuses the low-delay full-reservoir mode 8.
TEST(KXAACEncoder, LibraryRefusesBitrateModeEight) {
  // Runs the library directly, outside KXAACEncoder, so this is the library's own answer to
  // bit-rate mode 8.
  HANDLE_AACENCODER h = nullptr;
  ASSERT_EQ(aacEncOpen(&h, 0, 0), AACENC_OK);
  ASSERT_EQ(aacEncoder_SetParam(h, AACENC_AOT, 39), AACENC_OK);
  EXPECT_NE(aacEncoder_SetParam(h, AACENC_BITRATEMODE, 8), AACENC_OK);
  EXPECT_EQ(aacEncoder_SetParam(h, AACENC_BITRATEMODE, 0), AACENC_OK);
  aacEncClose(&h);
}

// Each case feeds the same eight samples. An unread volume stays -1 and passes them through
// unchanged unless suspended. At volume 0.5, g = 32767, so 16384 becomes 8191 and -16384 becomes
// -8192.
TEST(KXAACEncoder, GainFollowsVolumeMuteAndSuspension) {
  const std::vector<int16_t> in = {32767, -32768, 1, -1, 1000, -1000, 16384, -16384};
  struct Case {
    const char* name;
    std::optional<double> volume;  // none: never read
    bool muted, suspended;
    std::vector<int16_t> expected;
  };
  const std::vector<int16_t> zeros(in.size(), 0);
  for (const Case& c : {
           Case{"volume 1.0", 1.0, false, false, {32766, -32768, 0, -1, 999, -1000, 16383, -16384}},
           Case{"volume 0.5", 0.5, false, false, {16383, -16384, 0, -1, 499, -500, 8191, -8192}},
           Case{"volume 0", 0.0, false, false, zeros},
           Case{"muted", 0.8, true, false, zeros},
           Case{"suspended", 1.0, false, true, zeros},
           Case{"unread", std::nullopt, false, false, in},
           Case{"unread, suspended", std::nullopt, false, true, zeros},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.volume) {
      f.volume->volume = *c.volume;
      f.volume->muted = c.muted;
      f.encoder.updateSystemVolume();
    }
    const Bytes pcm = pcmBytes(in);
    f.encoder.audioEncoder(pcm.data(), pcm.size(), c.suspended);
    EXPECT_EQ(pendingSamples(f.encoder), c.expected);
  }
}

TEST(KXAACEncoder, GainTouchesWholeStereoFramesOnly) {
  Fixture f;
  f.volume->volume = 0.5;
  f.encoder.updateSystemVolume();
  // Ten bytes are two stereo frames and one stray sample. Only the four samples of whole frames
  // are halved.
  const Bytes pcm = pcmBytes({1000, 1000, 1000, 1000, 1000});  // 10 bytes: two frames and one stray sample
  f.encoder.audioEncoder(pcm.data(), pcm.size(), false);
  EXPECT_EQ(pendingSamples(f.encoder), (std::vector<int16_t>{499, 499, 499, 499, 1000}));
}

// The volume starts at -1. An unreadable mute keeps 0.25 even though the volume now reads 0.75. A
// mute that reads true stores 0. With no device, the value stays 0 and nothing is logged.
TEST(KXAACEncoder, VolumeReadingKeepsTheLastValueOnErrors) {
  Fixture f;
  kx::testing::LogCapture log;
  EXPECT_EQ(f.encoder.systemVolume(), -1.0);
  f.volume->volume = 0.25;
  f.encoder.updateSystemVolume();
  EXPECT_EQ(f.encoder.systemVolume(), 0.25);
  EXPECT_TRUE(log.contains("VolumeScalar mObjectID :42 theValue :0.250000"));
  EXPECT_TRUE(log.contains("Mute mObjectID :42 theValue :0"));

  f.volume->muted = std::nullopt;  // mute unreadable: keeps the previous value
  f.volume->volume = 0.75;
  f.encoder.updateSystemVolume();
  EXPECT_EQ(f.encoder.systemVolume(), 0.25);
  EXPECT_TRUE(log.contains("AudioObjectGetPropertyData OSStatus"));

  f.volume->muted = true;
  f.encoder.updateSystemVolume();
  EXPECT_EQ(f.encoder.systemVolume(), 0.0);

  log.clear();
  f.volume->device = std::nullopt;  // no default output: nothing read, nothing logged
  f.volume->muted = false;
  f.encoder.updateSystemVolume();
  EXPECT_EQ(f.encoder.systemVolume(), 0.0);
  EXPECT_TRUE(log.lines().empty());
}

// Listener changes reach the stored volume. Removal must erase only the encoder's own token and
// leave the other listener. A refusal must be logged.
TEST(KXAACEncoder, ListenerFollowsChangesAndIsRemovedWhereItWasAdded) {
  Fixture f;
  f.encoder.systemVolumeAddListener();
  ASSERT_EQ(f.volume->listeners.size(), 1u);
  const uint64_t token = f.volume->listeners.begin()->first;
  f.volume->volume = 0.6;
  f.volume->fire();
  EXPECT_FLOAT_EQ(float(f.encoder.systemVolume()), 0.6f);
  f.volume->muted = true;
  f.volume->fire();
  EXPECT_EQ(f.encoder.systemVolume(), 0.0);

  // Another listener on the same source stays when ours is removed.
  f.volume->addChangeListener([] {});
  f.encoder.systemVolumeRemoveListener();
  EXPECT_EQ(f.volume->listeners.size(), 1u);
  EXPECT_EQ(f.volume->listeners.count(token), 0u);

  kx::testing::LogCapture log;
  f.volume->refuseListeners = true;
  f.encoder.systemVolumeAddListener();
  EXPECT_TRUE(log.contains("AudioObjectAddPropertyListener OSStatus"));
}

// The copied listener runs after the encoder and its Shared state are destroyed. The weak pointer
// then fails to lock and the call does nothing.
TEST(KXAACEncoder, ListenerOutlivingTheEncoderIsHarmless) {
  auto volume = std::make_shared<FakeVolume>();
  std::function<void()> kept;
  {
    KXAACEncoder encoder(volume);
    encoder.systemVolumeAddListener();
    kept = volume->listeners.begin()->second;  // a call already under way when the encoder goes
  }
  EXPECT_TRUE(volume->listeners.empty());
  kept();
}

// The blocks are 1920 bytes. 4096 gives 2 blocks with 256 left, and 1664 more makes 1920, exactly
// one block. 1000 + 919 + 1 also makes one. Largest: 16383 gives 8 blocks and 1023 left. The last
// case has 256 pending and 16128 of room, so 16200 is dropped, and 16128 fills the buffer to
// 16384: 8 blocks, 1024 left.
TEST(KXAACEncoder, GathersBlocksOfOneFrame) {
  struct Step {
    size_t chunk;
    size_t blocks;  // encoded by this chunk
    size_t sendPos;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  for (const Case& c : {
           Case{"4096 then 1664", {{4096, 2, 256}, {1664, 1, 0}}},
           Case{"small chunks", {{1000, 0, 1000}, {919, 0, 1919}, {1, 1, 0}}},
           Case{"empty and oversized chunks are dropped", {{0, 0, 0}, {16384, 0, 0}, {20000, 0, 0}, {100, 0, 100}}},
           Case{"largest chunk", {{16383, 8, 1023}}},
           // 256 bytes wait; 16 200 more would run past the buffer: dropped. 16 128 fill it exactly.
           Case{"chunk larger than the room left", {{4096, 2, 256}, {16200, 0, 256}, {16128, 8, 1024}}},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_EQ(f.encoder.initAudioEncoder(), 0);
    size_t total = 0;
    int offset = 0;
    for (const Step& s : c.steps) {
      // One extra frame is generated, so chunk sizes that are not a multiple of 4 still have bytes
      // to take. Only s.chunk bytes are passed.
      const Bytes pcm = stereoSine(440, 660, 0.3, int(s.chunk / 4) + 1, offset);
      offset += int(s.chunk / 4);
      f.encoder.audioEncoder(pcm.data(), s.chunk, false);
      total += s.blocks;
      EXPECT_EQ(f.out->units.size(), total) << "after a chunk of " << s.chunk;
      EXPECT_EQ(f.encoder.sendPos(), s.sendPos) << "after a chunk of " << s.chunk;
    }
  }
}

TEST(KXAACEncoder, OversizedChunkIsLogged) {
  Fixture f;
  kx::testing::LogCapture log;
  // 300 pending bytes leave 16084 of room, so the 16200-byte chunk is dropped and logged.
  const Bytes pcm(16200, 0);
  f.encoder.audioEncoder(pcm.data(), 300, false);
  f.encoder.audioEncoder(pcm.data(), 16200, false);
  EXPECT_EQ(f.encoder.sendPos(), 300u);
  EXPECT_TRUE(log.contains("audio chunk of 16200 bytes dropped: 16084 bytes of room left"));
}

// Without initAudioEncoder every block is still consumed: 16000 bytes leave 640 pending each time.
// Otherwise the second 16000-byte chunk would no longer fit and would be dropped.
TEST(KXAACEncoder, WithoutAnEncoderBlocksAreUsedUpAndNothingIsDelivered) {
  Fixture f;
  const Bytes pcm = stereoSine(440, 440, 0.5, 4000);
  for (int i = 0; i < 20; ++i) f.encoder.audioEncoder(pcm.data(), pcm.size(), false);
  EXPECT_TRUE(f.out->units.empty());
  EXPECT_LT(f.encoder.sendPos(), KXAACEncoder::kBlockSize);
}

// Two seconds of noise is 352800 bytes, fed in 4096-byte chunks. That gives 183 blocks, each
// expected to yield a non-empty unit within the output buffer. The measured rate must lie within 5
// % of 192000 bit/s.
TEST(KXAACEncoder, AccessUnitsStayWithinTheirBoundAndTheBitRate) {
  Fixture f;
  ASSERT_EQ(f.encoder.initAudioEncoder(), 0);
  std::mt19937 rng(5);
  std::vector<int16_t> noise(44100 * 2 * 2);  // two seconds of loud white noise
  for (auto& s : noise) s = int16_t(int(rng() % 65536) - 32768);
  const Bytes pcm = pcmBytes(noise);
  for (size_t o = 0; o < pcm.size(); o += 4096)
    f.encoder.audioEncoder(pcm.data() + o, std::min<size_t>(4096, pcm.size() - o), false);
  ASSERT_EQ(f.out->units.size(), pcm.size() / KXAACEncoder::kBlockSize);
  size_t bytes = 0;
  for (const Bytes& u : f.out->units) {
    EXPECT_GT(u.size(), 0u);
    EXPECT_LE(u.size(), KXAACEncoder::kOutputBufferSize);
    bytes += u.size();
  }
  const double seconds = double(f.out->units.size()) * 480 / 44100;
  EXPECT_NEAR(double(bytes) * 8 / seconds, 192000, 192000 * 0.05);
}

// Chunks of 1764 bytes (441 frames) never line up with blocks. The expected RMS is that of a sine
// at half full scale, 0.5 × 32767 / √2 ≈ 11585, times the volume.
TEST(KXAACEncoder, RoundTripThroughTheDecoderKeepsFrequencyChannelsAndGain) {
  for (double vol : {1.0, 0.5}) {
    SCOPED_TRACE(vol);
    Fixture f;
    f.volume->volume = vol;
    f.encoder.updateSystemVolume();
    ASSERT_EQ(f.encoder.initAudioEncoder(), 0);
    const int frames = 44100;
    const Bytes pcm = stereoSine(440, 1000, 0.5, frames);
    // Chunks of an odd size, as capture delivers them.
    for (size_t o = 0; o < pcm.size(); o += 1764)
      f.encoder.audioEncoder(pcm.data() + o, std::min<size_t>(1764, pcm.size() - o), false);
    int channels = 0, rate = 0;
    const std::vector<int16_t> out = decode(f.encoder.audioSpecificConfig(), f.out->units, &channels, &rate);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 44100);
    // Codec start-up and the incomplete last block cost some frames, so at least 40000 of the
    // 44100 must come out.
    ASSERT_GE(out.size() / 2, size_t(40000));
    // Skip the codec's start-up; measure half a second.
    EXPECT_NEAR(frequency(out, 0, 4410, 22050), 440.0, 2.0);
    EXPECT_NEAR(frequency(out, 1, 4410, 22050), 1000.0, 2.0);
    const double expected = 0.5 * 32767 / std::sqrt(2.0) * vol;
    EXPECT_NEAR(rms(out, 0, 4410, 22050), expected, expected * 0.05);
    EXPECT_NEAR(rms(out, 1, 4410, 22050), expected, expected * 0.05);
  }
}

// Both 16000-byte chunks are suspended, so gain 0 makes every sample silent. 16 blocks are
// encoded, and the decoded level must stay below an RMS of 1.
TEST(KXAACEncoder, SuspendedSoundDecodesToSilence) {
  Fixture f;
  ASSERT_EQ(f.encoder.initAudioEncoder(), 0);
  const Bytes pcm = stereoSine(440, 1000, 0.5, 22050);
  f.encoder.audioEncoder(pcm.data(), 16000, true);
  f.encoder.audioEncoder(pcm.data() + 16000, 16000, true);
  const std::vector<int16_t> out = decode(f.encoder.audioSpecificConfig(), f.out->units);
  ASSERT_FALSE(out.empty());
  EXPECT_LT(rms(out, 0, 0, out.size() / 2), 1.0);
}
