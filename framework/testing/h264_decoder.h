#pragma once
// H264TestDecoder: decodes what an H.264 encoder of ours hands to its
// delegate (parameter sets with start codes, pictures as length-prefixed NAL
// units) with libavcodec, so tests check the stream a receiver would decode.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kx::testing {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y;  // width × height, tightly packed
};

class H264TestDecoder {
 public:
  H264TestDecoder();
  ~H264TestDecoder();
  H264TestDecoder(const H264TestDecoder&) = delete;
  H264TestDecoder& operator=(const H264TestDecoder&) = delete;

  // Parameter sets in annex-B form, kept and sent in front of the next picture.
  void addParameterSets(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);
  // One picture of 4-byte-length-prefixed NAL units. False when the layout is
  // broken (a length that runs past the end) or the decoder refuses it.
  bool decodePicture(const std::vector<uint8_t>& lengthPrefixed);
  // Drains the decoder; pictures come out in order.
  void flush();
  const std::vector<DecodedPicture>& pictures() const { return pictures_; }
  const std::string& lastError() const { return error_; }

  // NAL unit types of a length-prefixed run, or empty when the layout is broken.
  static std::vector<int> nalTypes(const std::vector<uint8_t>& lengthPrefixed);

 private:
  bool send(const std::vector<uint8_t>& annexB);
  void receive();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<uint8_t> pendingHeaders_;
  std::vector<DecodedPicture> pictures_;
  std::string error_;
};

// Peak signal-to-noise ratio of two luma planes of equal size, in dB.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace kx::testing
