/*
 * Draws handshake random bytes from a test-installed source when one is set, otherwise from the
 * system generator.
 */
#include "crypto/pairing_random.h"

#include <mutex>

#include "base/digest.h"

namespace kx::pairing {

namespace {
std::mutex g_mutex;
RandomSource& testSource() {
  static RandomSource s;
  return s;
}
}  // namespace

bool pairingRandom(uint8_t* out, size_t size) {
  if (!out) return false;
  RandomSource source;
  {
    std::lock_guard lock(g_mutex);
    // The source is copied under the lock so that it then runs with the lock released.
    source = testSource();
  }
  if (source) return source(out, size);
  kx::randomBytes(out, size);
  return true;
}

void setRandomSourceForTesting(RandomSource source) {
  std::lock_guard lock(g_mutex);
  testSource() = std::move(source);
}

}  // namespace kx::pairing
