#pragma once
// A compression session that records what the encoder configures and hands
// back the samples a test scripts, synchronously from encodeFrame like the
// real backend.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/compression_session.h"

namespace kx::testing {

struct FakeSessionRecord {
  int32_t width = 0, height = 0;
  Dictionary spec;
  std::vector<std::pair<std::string, Value>> properties;  // in the order set
  std::vector<std::pair<int64_t, int32_t>> timeStamps;    // value, timescale
  std::vector<std::pair<int, int>> frameSizes;
  bool prepared = false, completed = false, invalidated = false;
};

class FakeCompressionSessionFactory final : public platform::CompressionSessionFactory {
 public:
  int32_t createStatus = platform::kCompressionNoErr;
  // Called for every picture with the session's record and its output callback.
  std::function<void(FakeSessionRecord&, const platform::CompressionSession::OutputCallback&)> onFrame;

  int32_t create(int32_t width, int32_t height, const Dictionary& spec,
                 platform::CompressionSession::OutputCallback callback,
                 std::unique_ptr<platform::CompressionSession>& out) override;

  std::vector<std::shared_ptr<FakeSessionRecord>> sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeSessionRecord>> sessions_;
};

// Packs NAL units behind 4-byte big-endian lengths.
Bytes lengthPrefixed(const std::vector<Bytes>& units);

}  // namespace kx::testing
