#pragma once
// What the recorder and its encoders hand to their owner (the mirror session).
#include "base/value.h"

namespace kx {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// Every method is optional (empty by default).
class KXScreenRecorderDelegate {
 public:
  virtual ~KXScreenRecorderDelegate() = default;
  // One raw AAC-ELD access unit, no ADTS or LATM framing.
  virtual void gotAudioAACEncodedData(const Bytes& data) { (void)data; }
  // SPS and PPS, each one NAL unit behind the start code 00 00 00 01; the
  // encoder's picture size in pixels. Comes before the key frame it belongs to.
  virtual void gotSpsPps(const Bytes& sps, const Bytes& pps, Size recSize) {
    (void)sps;
    (void)pps;
    (void)recSize;
  }
  // NAL units, each behind its own length as a 4-byte big-endian integer.
  virtual void gotEncodedData(const Bytes& data, bool keyFrame) {
    (void)data;
    (void)keyFrame;
  }
};

}  // namespace kx

using kx::KXScreenRecorderDelegate;
