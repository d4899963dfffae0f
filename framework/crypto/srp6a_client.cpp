/*
 * Implements the SRP-6a client steps over libtommath numbers, hashing through the Sha1
 * accumulator, with the Mp wrapper owning each mp_int. State carries every value between calls,
 * and its have flags enforce the order: setParams, then setPassword (after setUsername) and
 * genPub, then computeKey, respond and verifyServerProof. premaster is shared by computeKey and
 * the free srpClientPremaster, so known-answer vectors test the same arithmetic.
 */
#include "crypto/srp6a_client.h"

#include <sodium.h>
#include <tommath.h>

#include <cstring>
#include <string>

#include "base/digest.h"

namespace kx::crypto {

namespace {

kx::Bytes fromHex(const char* h) {
  kx::Bytes out;
  kx::hexDecode(h, out);
  return out;
}

// Zeroes the bytes before clearing, so the released storage keeps no secret.
void wipe(kx::Bytes& b) {
  if (!b.empty()) sodium_memzero(b.data(), b.size());
  b.clear();
}

// SHA-1 over a list of byte ranges.
struct Sha1 {
  std::string data;
  Sha1& add(const uint8_t* p, size_t n) {
    data.append(reinterpret_cast<const char*>(p), n);
    return *this;
  }
  Sha1& add(const kx::Bytes& b) { return add(b.data(), b.size()); }
  // The gathered input is zeroed once hashed, since it may hold the password or K.
  kx::Bytes finish() {
    auto d = kx::sha1(data.data(), data.size());
    sodium_memzero(data.data(), data.size());
    return kx::Bytes(d.begin(), d.end());
  }
};

// RAII around mp_int.
struct Mp {
  mp_int v;
  bool ok;
  // ok records whether mp_init succeeded; load refuses an Mp that failed, and only an initialised
  // value is cleared.
  Mp() { ok = mp_init(&v) == MP_OKAY; }
  ~Mp() {
    if (ok) mp_clear(&v);  // mp_clear zeroes the digits before freeing them
  }
  Mp(const Mp&) = delete;
  Mp& operator=(const Mp&) = delete;
};

bool load(Mp& m, const kx::Bytes& b) { return m.ok && mp_from_ubin(&m.v, b.data(), b.size()) == MP_OKAY; }

// Writes big-endian without leading zeros; a failed conversion yields an empty result.
kx::Bytes store(const Mp& m) {
  kx::Bytes out(mp_ubin_size(&m.v));
  size_t written = 0;
  if (!out.empty() && mp_to_ubin(&m.v, out.data(), out.size(), &written) != MP_OKAY) return {};
  out.resize(written);
  return out;
}

// Left-pads to the length of N.
kx::Bytes padded(const Mp& m, size_t len) {
  // Example: with a 256-byte N, g = 0x02 becomes 255 zero bytes then 0x02; a value that is already
  // as long is returned unchanged.
  kx::Bytes b = store(m);
  if (b.size() >= len) return b;
  kx::Bytes out(len - b.size(), 0);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

kx::Bytes mgf1Sha1(const uint8_t* seed, size_t seedLen, size_t outLen) {
  kx::Bytes out;
  // Each block is SHA-1(seed | big-endian counter). For 40 bytes, counters 0 and 1 give exactly
  // 40; for 50 bytes, a third block is cut to 10 bytes.
  for (uint32_t counter = 0; out.size() < outLen; ++counter) {
    const uint8_t c[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8), uint8_t(counter)};
    kx::Bytes block = Sha1().add(seed, seedLen).add(c, 4).finish();
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(outLen);
  return out;
}

const SrpGroup& srpGroup2048() {
  // Built once on first use and kept for the rest of the program.
  static const SrpGroup g{
      fromHex("AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB"
              "4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEA"
              "A80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E6"
              "88F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D8"
              "2A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73"),
      {0x02}};
  return g;
}

const SrpGroup& srpGroup1024() {
  static const SrpGroup g{
      fromHex("EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0E0D5D8E2"
              "50B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726CC0"
              "2FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3"),
      {0x02}};
  return g;
}

struct SrpClient::State {
  std::string identity;
  kx::Bytes Nbytes, gbytes, salt;
  Mp N, g, k, x, a, A, B, u, S;
  kx::Bytes Abytes, Bbytes, K, M1;
  // Each flag is set only by its own step and checked by the next one, so a step called out of
  // order returns false.
  bool haveParams = false, haveX = false, haveA = false, haveK = false, haveM1 = false;
  // The byte strings are wiped here; the Mp members clear themselves as they are destroyed.
  ~State() {
    sodium_memzero(identity.data(), identity.size());
    wipe(salt);
    wipe(K);
    wipe(M1);
  }
};

SrpClient::SrpClient(RandomSource random) : s_(std::make_unique<State>()), random_(std::move(random)) {}
SrpClient::~SrpClient() = default;

bool SrpClient::setUsername(std::string_view identity) {
  s_->identity.assign(identity);
  return true;
}

bool SrpClient::setParams(const kx::Bytes& N, const kx::Bytes& g, const kx::Bytes& salt) {
  if (N.empty() || g.empty() || !load(s_->N, N) || !load(s_->g, g)) return false;
  // Rejects an N of 3 or less and a zero g.
  if (mp_cmp_d(&s_->N.v, 3) != MP_GT || mp_iszero(&s_->g.v)) return false;
  // N is stored again without leading zeros, so H(N) and the padding length ignore any zeros that
  // were sent; g is kept as given for H(g).
  s_->Nbytes = store(s_->N);
  s_->gbytes = g;
  s_->salt = salt;
  // k = H(N | PAD(g))
  kx::Bytes kh = Sha1().add(s_->Nbytes).add(padded(s_->g, s_->Nbytes.size())).finish();
  if (!load(s_->k, kh)) return false;
  s_->haveParams = true;
  return true;
}

bool SrpClient::setPassword(std::string_view password) {
  // Uses the identity as it stands, which is empty when setUsername was never called.
  if (!s_->haveParams) return false;
  kx::Bytes inner = Sha1()
                        .add(reinterpret_cast<const uint8_t*>(s_->identity.data()), s_->identity.size())
                        .add(reinterpret_cast<const uint8_t*>(":"), 1)
                        .add(reinterpret_cast<const uint8_t*>(password.data()), password.size())
                        .finish();
  kx::Bytes xh = Sha1().add(s_->salt).add(inner).finish();
  bool ok = load(s_->x, xh);
  wipe(inner);
  wipe(xh);
  s_->haveX = ok;
  return ok;
}

bool SrpClient::genPub(kx::Bytes& A) {
  if (!s_->haveParams || !random_) return false;
  uint8_t secret[32];
  bool ok = random_(secret, sizeof secret);
  // A zero exponent is refused, since g^0 would make A equal 1.
  if (ok) ok = mp_from_ubin(&s_->a.v, secret, sizeof secret) == MP_OKAY && !mp_iszero(&s_->a.v);
  sodium_memzero(secret, sizeof secret);
  if (!ok) return false;
  // A zero A is refused too. A is stored without leading zeros, and that form is hashed into M1
  // and into the server proof.
  if (mp_exptmod(&s_->g.v, &s_->a.v, &s_->N.v, &s_->A.v) != MP_OKAY || mp_iszero(&s_->A.v)) return false;
  s_->Abytes = store(s_->A);
  A = s_->Abytes;
  s_->haveA = true;
  return true;
}

namespace {
// The premaster secret from loaded numbers; the shared core of computeKey and
// srpClientPremaster.
bool premaster(const mp_int* N, const mp_int* g, const mp_int* k, const mp_int* x, const mp_int* a, const mp_int* B,
               const mp_int* u, mp_int* S) {
  // B is checked again here because srpClientPremaster reaches this code without computeKey's
  // check; a zero u would drop x from the exponent.
  if (mp_iszero(B) || mp_cmp(B, N) != MP_LT || mp_iszero(u)) return false;
  Mp gx, kgx, base, ux, exp;
  return gx.ok && kgx.ok && base.ok && ux.ok && exp.ok && mp_exptmod(g, x, N, &gx.v) == MP_OKAY &&
         mp_mulmod(k, &gx.v, N, &kgx.v) == MP_OKAY && mp_submod(B, &kgx.v, N, &base.v) == MP_OKAY &&
         mp_mul(u, x, &ux.v) == MP_OKAY && mp_add(a, &ux.v, &exp.v) == MP_OKAY &&
         mp_exptmod(&base.v, &exp.v, N, S) == MP_OKAY;
}
}  // namespace

bool srpClientPremaster(const SrpGroup& group, const kx::Bytes& k, const kx::Bytes& x, const kx::Bytes& a,
                        const kx::Bytes& B, const kx::Bytes& u, kx::Bytes& S) {
  Mp N, g, mk, mx, ma, mB, mu, mS;
  if (!load(N, group.N) || !load(g, group.g) || !load(mk, k) || !load(mx, x) || !load(ma, a) || !load(mB, B) ||
      !load(mu, u) || !mS.ok)
    return false;
  if (!premaster(&N.v, &g.v, &mk.v, &mx.v, &ma.v, &mB.v, &mu.v, &mS.v)) return false;
  S = store(mS);
  return true;
}

bool SrpClient::computeKey(const kx::Bytes& B, kx::Bytes& K) {
  State& s = *s_;
  // Needs genPub and setPassword to have run first; an empty B fails before anything is loaded.
  if (!s.haveA || !s.haveX || B.empty() || !load(s.B, B)) return false;
  // B must be non-zero and below N (so B is not 0 mod N).
  if (mp_iszero(&s.B.v) || mp_cmp(&s.B.v, &s.N.v) != MP_LT) return false;
  s.Bbytes = B;
  const size_t nLen = s.Nbytes.size();
  // u hashes A and B padded to the length of N, unlike M1, which takes them unpadded.
  kx::Bytes uh = Sha1().add(padded(s.A, nLen)).add(padded(s.B, nLen)).finish();
  if (!load(s.u, uh)) return false;
  if (!premaster(&s.N.v, &s.g.v, &s.k.v, &s.x.v, &s.a.v, &s.B.v, &s.u.v, &s.S.v)) return false;
  kx::Bytes Sbytes = store(s.S);
  wipe(s.K);
  // Any earlier K is wiped first, so calling computeKey again replaces the key.
  s.K = mgf1Sha1(Sbytes.data(), Sbytes.size(), 40);
  wipe(Sbytes);
  K = s.K;
  s.haveK = true;
  return true;
}

bool SrpClient::respond(kx::Bytes& M1) {
  State& s = *s_;
  if (!s.haveK) return false;
  kx::Bytes hn = Sha1().add(s.Nbytes).finish();
  kx::Bytes hg = Sha1().add(s.gbytes).finish();
  // Both hashes are 20 bytes, so the loop covers every byte of H(N) xor H(g).
  for (size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
  kx::Bytes hi = Sha1().add(reinterpret_cast<const uint8_t*>(s.identity.data()), s.identity.size()).finish();
  s.M1 = Sha1().add(hn).add(hi).add(s.salt).add(s.Abytes).add(s.Bbytes).add(s.K).finish();
  M1 = s.M1;
  s.haveM1 = true;
  return true;
}

bool SrpClient::verifyServerProof(const kx::Bytes& M2) const {
  // respond must have run, and any proof that is not 20 bytes fails before hashing.
  if (!s_->haveM1 || M2.size() != 20) return false;
  kx::Bytes expected = Sha1().add(s_->Abytes).add(s_->M1).add(s_->K).finish();
  return sodium_memcmp(expected.data(), M2.data(), 20) == 0;
}

// Each accessor returns the last value its step stored.
kx::Bytes SrpClient::kValue() const { return store(s_->k); }
kx::Bytes SrpClient::xValue() const { return store(s_->x); }
kx::Bytes SrpClient::uValue() const { return store(s_->u); }
kx::Bytes SrpClient::premasterSecret() const { return store(s_->S); }

}  // namespace kx::crypto
