#pragma once
// The client half of SRP-6a as the Corvex login uses it: SHA-1, k = H(N | PAD(g)),
// x = H(s | H(I | ":" | P)), u = H(PAD(A) | PAD(B)), the RFC 2945 proofs and a
// 40-byte session key made with MGF1-SHA1 over S. The group and the random
// source are parameters so known-answer vectors (RFC 5054 Appendix B, 1024-bit
// group) can drive it. Big numbers are libtommath's; every secret (a, x, S, K)
// is wiped when the client is destroyed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/value.h"

namespace kx::crypto {

struct SrpGroup {
  kx::Bytes N;  // big-endian modulus
  kx::Bytes g;  // big-endian generator, as hashed into H(g)
};
// RFC 5054 Appendix A: the 2048-bit group (the Corvex login) and the 1024-bit one.
const SrpGroup& srpGroup2048();
const SrpGroup& srpGroup1024();

class SrpClient {
 public:
  using RandomSource = std::function<bool(uint8_t* out, size_t size)>;
  explicit SrpClient(RandomSource random);
  ~SrpClient();
  SrpClient(const SrpClient&) = delete;
  SrpClient& operator=(const SrpClient&) = delete;

  bool setUsername(std::string_view identity);
  bool setParams(const kx::Bytes& N, const kx::Bytes& g, const kx::Bytes& salt);
  // Computes x; needs the user name and the parameters first.
  bool setPassword(std::string_view password);
  // Draws a (256 bits) and computes A = g^a mod N, written without leading zeros.
  bool genPub(kx::Bytes& A);
  // S = (B - k*g^x)^(a + u*x) mod N and K = MGF1-SHA1(S, 40). Fails when B is
  // zero or not below N, or u is zero. B is kept in the form received.
  bool computeKey(const kx::Bytes& B, kx::Bytes& K);
  // M1 = H(H(N) xor H(g) | H(I) | s | A | B | K).
  bool respond(kx::Bytes& M1);
  // The receiver's proof must be H(A | M1 | K); compared in constant time.
  bool verifyServerProof(const kx::Bytes& M2) const;

  // Intermediate values for known-answer checks (big-endian, no leading zeros).
  kx::Bytes kValue() const;
  kx::Bytes xValue() const;
  kx::Bytes uValue() const;
  kx::Bytes premasterSecret() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
  RandomSource random_;
};

// S = (B - k*g^x)^(a + u*x) mod N from big-endian values; false when B is
// zero or not below N, or u is zero (either would make S predictable).
bool srpClientPremaster(const SrpGroup& group, const kx::Bytes& k, const kx::Bytes& x, const kx::Bytes& a,
                        const kx::Bytes& B, const kx::Bytes& u, kx::Bytes& S);

// MGF1 with SHA-1 (RFC 8017 B.2.1).
kx::Bytes mgf1Sha1(const uint8_t* seed, size_t seedLen, size_t outLen);

}  // namespace kx::crypto
