/*
 * Builds fake compression sessions that write each call into a FakeSessionRecord shared with the
 * factory, so tests can read it after the session is gone. The factory checks createStatus and
 * size, stores the record under its mutex, then hands out a session holding the record, the output
 * callback and a raw pointer back to the factory, which therefore must outlive the session.
 */
#include "testing/fake_compression_session.h"

namespace kx::testing {

namespace {

class FakeSession final : public platform::CompressionSession {
 public:
  FakeSession(std::shared_ptr<FakeSessionRecord> r, OutputCallback cb, FakeCompressionSessionFactory* f)
      : record_(std::move(r)), callback_(std::move(cb)), factory_(f) {}
  int32_t setProperty(const std::string& key, const Value& value) override {
    record_->properties.emplace_back(key, value);
    return platform::kCompressionNoErr;
  }
  int32_t prepareToEncodeFrames() override {
    record_->prepared = true;
    return platform::kCompressionNoErr;
  }
  int32_t encodeFrame(const platform::VideoFrame& frame, int64_t pts, int32_t timescale) override {
    record_->timeStamps.emplace_back(pts, timescale);
    record_->frameSizes.emplace_back(frame.width(), frame.height());
    // onFrame runs inside encodeFrame on the caller's thread, so any output it sends through the
    // callback arrives before encodeFrame returns.
    if (factory_->onFrame) factory_->onFrame(*record_, callback_);
    return platform::kCompressionNoErr;
  }
  int32_t completeFrames() override {
    record_->completed = true;
    return platform::kCompressionNoErr;
  }
  void invalidate() override { record_->invalidated = true; }
  std::string encoderName() const override { return "fake"; }

 private:
  std::shared_ptr<FakeSessionRecord> record_;
  OutputCallback callback_;
  FakeCompressionSessionFactory* factory_;
};

}  // namespace

int32_t FakeCompressionSessionFactory::create(int32_t width, int32_t height, const Dictionary& spec,
                                              platform::CompressionSession::OutputCallback callback,
                                              std::unique_ptr<platform::CompressionSession>& out) {
  // A scripted createStatus wins over every other check, and no record is made.
  if (createStatus != platform::kCompressionNoErr) return createStatus;
  // A size below 2 in either dimension, such as 1×1080, is refused and leaves sessions()
  // unchanged.
  if (width < 2 || height < 2) return platform::kCompressionParameterErr;
  auto r = std::make_shared<FakeSessionRecord>();
  r->width = width;
  r->height = height;
  r->spec = spec;
  {
    std::lock_guard lock(mutex_);
    sessions_.push_back(r);
  }
  out = std::make_unique<FakeSession>(r, std::move(callback), this);
  return platform::kCompressionNoErr;
}

Bytes lengthPrefixed(const std::vector<Bytes>& units) {
  Bytes out;
  for (auto& u : units) {
    // Each unit is preceded by its size as 4 big-endian bytes; for example, 300 bytes gives 00 00
    // 01 2C.
    const uint32_t n = uint32_t(u.size());
    out.push_back(uint8_t(n >> 24));
    out.push_back(uint8_t(n >> 16));
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace kx::testing
