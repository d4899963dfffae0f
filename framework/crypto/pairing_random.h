#pragma once
// The secure random source of the handshakes (seeds, randoms, secrets, the SRP
// exponent). Tests replace it to drive known values or a failing source.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kx::pairing {

// Fills out with size bytes; false when the source failed.
using RandomSource = std::function<bool(uint8_t* out, size_t size)>;

bool pairingRandom(uint8_t* out, size_t size);
// A null source restores the system's.
void setRandomSourceForTesting(RandomSource source);

}  // namespace kx::pairing
