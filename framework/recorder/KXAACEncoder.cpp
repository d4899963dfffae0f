/*
 * Wraps an fdk-aac AAC-ELD encoder for captured PCM. initAudioEncoder opens and configures the
 * library handle and keeps its frame length and AudioSpecificConfig. audioEncoder scales each
 * chunk by the stored volume, appends it to the fixed send buffer and passes every full block to
 * encodeBlock, which hands the result to the delegate. The volume lives in a Shared object that
 * update fills from the KXAudioVolumeSource, either on demand or from a change listener that holds
 * only a weak pointer to it. Blocks sent before initAudioEncoder succeeds are consumed without
 * output.
 */
#include "recorder/KXAACEncoder.h"

#include <fdk-aac/aacenc_lib.h>

#include <cmath>
#include <cstring>

#include "log/ZWNLog.h"

namespace kx {

namespace {

// Status logged when the audio system gives no answer (it reports no code of
// its own): the platform's "unknown property" error, 'who?'.
constexpr int32_t kAudioUnknownPropertyStatus = 0x77686F3F;

}  // namespace

// Both buffers are allocated once at their fixed sizes and never grow. The volume in Shared starts
// at -1, so PCM passes through unscaled until the first read.
KXAACEncoder::KXAACEncoder(std::shared_ptr<KXAudioVolumeSource> volumeSource,
                           std::weak_ptr<KXAACEncoderDelegate> delegate)
    : shared_(std::make_shared<Shared>()),
      delegate_(std::move(delegate)),
      sendbuf_(new uint8_t[kSendBufferSize]),
      outbuf_(new uint8_t[kOutputBufferSize]) {
  shared_->source = std::move(volumeSource);
}

// The listener is removed before the handle is closed. A call already under way still reaches only
// Shared, never this object.
KXAACEncoder::~KXAACEncoder() {
  systemVolumeRemoveListener();
  closeEncoder();
}

// Can be called when nothing is open, because a null handle_ skips aacEncClose. Clearing
// frameLength_ and asc_ makes isOpen, frameLength and audioSpecificConfig all report the closed
// state.
void KXAACEncoder::closeEncoder() {
  if (handle_) aacEncClose(&handle_);
  handle_ = nullptr;
  frameLength_ = 0;
  asc_.clear();
}

// The previous handle is closed first, so a failed re-open leaves the encoder closed rather than
// keeping the old handle.
int32_t KXAACEncoder::initAudioEncoder() {
  closeEncoder();
  AACENC_ERROR err = aacEncOpen(&handle_, 0, 0);
  if (err != AACENC_OK) {
    ZWNLOG_ERROR("aacEncOpen failed: 0x%x", unsigned(err));
    handle_ = nullptr;
    return int32_t(err);
  }
  // Applied in table order. The first parameter that fdk-aac refuses closes the handle and its
  // error code is returned.
  const struct {
    AACENC_PARAM id;
    UINT value;
  } params[] = {
      {AACENC_AOT, UINT(kAudioObjectType)},
      {AACENC_BITRATE, UINT(kBitrate)},
      {AACENC_SAMPLERATE, UINT(kSampleRate)},
      {AACENC_CHANNELMODE, UINT(MODE_2)},
      {AACENC_AFTERBURNER, UINT(kAfterburner)},
      {AACENC_BITRATEMODE, UINT(kBitrateMode)},
      {AACENC_CHANNELORDER, 1},
      {AACENC_TRANSMUX, UINT(TT_MP4_RAW)},
      {AACENC_SBR_MODE, 0},
      {AACENC_GRANULE_LENGTH, UINT(kGranuleLength)},
  };
  for (const auto& p : params) {
    err = aacEncoder_SetParam(handle_, p.id, p.value);
    if (err != AACENC_OK) {
      ZWNLOG_ERROR("aacEncoder_SetParam 0x%04x = %u failed: 0x%x", unsigned(p.id), unsigned(p.value), unsigned(err));
      closeEncoder();
      return int32_t(err);
    }
  }
  // fdk-aac applies the parameters and initialises itself on an encode call whose arguments are
  // all null. aacEncInfo only reports the final configuration after this call.
  err = aacEncEncode(handle_, nullptr, nullptr, nullptr, nullptr);
  if (err != AACENC_OK) {
    ZWNLOG_ERROR("aacEncEncode (set-up) failed: 0x%x", unsigned(err));
    closeEncoder();
    return int32_t(err);
  }
  AACENC_InfoStruct info{};
  err = aacEncInfo(handle_, &info);
  // kBlockSize is computed from a 480-sample frame, so any other frame length is refused. When
  // aacEncInfo itself succeeded, the refusal is reported as AACENC_INIT_ERROR.
  if (err != AACENC_OK || info.frameLength != UINT(kGranuleLength)) {
    ZWNLOG_ERROR("aacEncInfo failed: 0x%x (frame length %u)", unsigned(err), unsigned(info.frameLength));
    closeEncoder();
    return err != AACENC_OK ? int32_t(err) : int32_t(AACENC_INIT_ERROR);
  }
  frameLength_ = info.frameLength;
  asc_.assign(info.confBuf, info.confBuf + info.confSize);
  return 0;
}

uint32_t KXAACEncoder::encoderParameter(uint32_t parameterId) const {
  return handle_ ? aacEncoder_GetParam(handle_, AACENC_PARAM(parameterId)) : 0;
}

// Null or empty chunks are rejected, and so is any chunk of 16384 bytes or more, even when the
// buffer is empty. A smaller chunk is dropped when it exceeds the room left: with 300 bytes
// pending, 16084 remain, so a 16200-byte chunk is dropped.
void KXAACEncoder::audioEncoder(const uint8_t* pcm, size_t len, bool suspended) {
  if (!pcm || len == 0 || len >= kSendBufferSize) return;
  if (len > kSendBufferSize - sendPos_) {
    ZWNLOG_ERROR("audio chunk of %zd bytes dropped: %zd bytes of room left", len, kSendBufferSize - sendPos_);
    return;
  }

  // Gain: each 16-bit sample x of whole stereo frames becomes (x × g) >> 16.
  uint8_t* dst = sendbuf_.get() + sendPos_;
  const double volume = shared_->volume.load(std::memory_order_relaxed);
  // An unread volume (negative) that is not suspended copies the bytes unchanged. Suspension
  // forces gain 0 whatever the volume.
  if (volume >= 0 || suspended) {
    // g is trunc(volume × 65535). At volume 1.0, g = 65535, so 32767 becomes (32767 × 65535) >> 16
    // = 32766. At 0.5, g = 32767, so 1000 becomes 499 and -1000 becomes -500, because the shift
    // rounds negatives down.
    const int32_t g = suspended ? 0 : int32_t(std::trunc(double(float(volume)) * 65535.0));
    // Only whole 4-byte stereo frames are scaled. A 10-byte chunk gives 4 scaled samples, and the
    // last 2 bytes are copied as they are.
    const size_t samples = (len / 4) * 2;
    for (size_t i = 0; i < samples; ++i) {
      int16_t x;
      std::memcpy(&x, pcm + 2 * i, 2);
      const int16_t y = int16_t((int32_t(x) * g) >> 16);
      std::memcpy(dst + 2 * i, &y, 2);
    }
    std::memcpy(dst + samples * 2, pcm + samples * 2, len - samples * 2);
  } else {
    std::memcpy(dst, pcm, len);
  }
  sendPos_ += len;

  if (sendPos_ < kBlockSize) return;
  // Every full 1920-byte block is encoded in turn. For example, 4096 pending bytes give 2 blocks,
  // and the 256 left over move to the front.
  const size_t k = sendPos_ / kBlockSize;
  size_t consumed = 0;
  for (size_t i = 0; i < k; ++i) {
    bool end = false;
    encodeBlock(sendbuf_.get() + consumed, end);
    consumed += kBlockSize;
    // After end of encoding, no further blocks are sent. The block that reported it still counts
    // as consumed.
    if (end) break;
  }
  sendPos_ -= consumed;
  // The remainder and its destination can overlap, hence memmove.
  if (sendPos_) std::memmove(sendbuf_.get(), sendbuf_.get() + consumed, sendPos_);
}

void KXAACEncoder::encodeBlock(const uint8_t* block, bool& endOfEncoding) {
  // Without an encoder the block is used up all the same, so the buffer
  // cannot fill while a failed set-up waits for the next start.
  if (!handle_) return;
  void* inPtr = const_cast<uint8_t*>(block);
  // fdk-aac counts input samples over all channels: 1920 bytes / 2 = 960 samples, that is, 480
  // stereo frames.
  INT inId = IN_AUDIO_DATA, inSize = INT(kBlockSize), inElSize = 2;
  AACENC_BufDesc in{};
  in.numBufs = 1;
  in.bufs = &inPtr;
  in.bufferIdentifiers = &inId;
  in.bufSizes = &inSize;
  in.bufElSizes = &inElSize;

  void* outPtr = outbuf_.get();
  INT outId = OUT_BITSTREAM_DATA, outSize = INT(kOutputBufferSize), outElSize = 1;
  AACENC_BufDesc out{};
  out.numBufs = 1;
  out.bufs = &outPtr;
  out.bufferIdentifiers = &outId;
  out.bufSizes = &outSize;
  out.bufElSizes = &outElSize;

  AACENC_InArgs inArgs{};
  inArgs.numInSamples = INT(kBlockSize / 2);
  inArgs.numAncBytes = 0;
  AACENC_OutArgs outArgs{};
  const AACENC_ERROR err = aacEncEncode(handle_, &in, &out, &inArgs, &outArgs);
  if (err == AACENC_ENCODE_EOF) {
    endOfEncoding = true;
    return;
  }
  // Errors and calls that yield no bytes deliver nothing. The copy is capped at the output buffer
  // size, and nothing is delivered once the delegate is gone.
  if (err != AACENC_OK || outArgs.numOutBytes <= 0) return;
  const size_t n = std::min(size_t(outArgs.numOutBytes), kOutputBufferSize);
  if (auto d = delegate_.lock()) d->gotAudioAACEncodedData(Bytes(outbuf_.get(), outbuf_.get() + n));
}

// Static so the listener can run with only Shared. It reads device, then volume, then mute. Any
// missing answer returns early and keeps the stored volume. A missing device logs nothing, while a
// missing volume or mute logs the status. Muted stores 0, otherwise the volume.
void KXAACEncoder::update(Shared& shared) {
  KXAudioVolumeSource* source = shared.source.get();
  if (!source) return;
  const auto device = source->defaultOutputDevice();
  if (!device) return;
  const auto volume = source->outputVolume();
  if (!volume) {
    ZWNLOG_ERROR("AudioObjectGetPropertyData OSStatus %d", kAudioUnknownPropertyStatus);
    return;
  }
  const float value = float(*volume);
  ZWNLOG_INFO("VolumeScalar mObjectID :%d theValue :%f", *device, value);
  const auto muted = source->outputMuted();
  if (!muted) {
    ZWNLOG_ERROR("AudioObjectGetPropertyData OSStatus %d", kAudioUnknownPropertyStatus);
    return;
  }
  ZWNLOG_INFO("Mute mObjectID :%d theValue :%d", *device, *muted ? 1 : 0);
  shared.volume.store(*muted ? 0.0 : double(value), std::memory_order_relaxed);
}

void KXAACEncoder::updateSystemVolume() { update(*shared_); }

// Adds at most one listener: a non-zero token makes a second call return at once.
void KXAACEncoder::systemVolumeAddListener() {
  KXAudioVolumeSource* source = shared_->source.get();
  if (!source || listenerToken_) return;
  // The listener may run on the audio system's thread after this encoder is
  // gone; it holds the shared state, not the encoder.
  std::weak_ptr<Shared> weak = shared_;
  listenerToken_ = source->addChangeListener([weak] {
    if (auto s = weak.lock()) update(*s);
  });
  // A token of 0 means the source refused the listener. The token stays 0, so a later call may try
  // again.
  if (!listenerToken_) ZWNLOG_ERROR("AudioObjectAddPropertyListener OSStatus %d", kAudioUnknownPropertyStatus);
}

// Removes only this encoder's own token, then resets it to 0 so the listener can be added again.
void KXAACEncoder::systemVolumeRemoveListener() {
  if (!listenerToken_) return;
  if (KXAudioVolumeSource* source = shared_->source.get()) source->removeChangeListener(listenerToken_);
  listenerToken_ = 0;
}

}  // namespace kx
