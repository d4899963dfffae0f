/*
 * Holds one message's bytes and tag and encrypts or decrypts those bytes in place with a ChaCha
 * state the caller owns. A successful encrypt stores the kTagLength tag in hmacData. Decryption
 * later reads that tag back, and description marks the message as encrypted whenever hmacData is
 * present.
 */
#include "corvex/ZWWriteSingleData.h"

#include "base/format.h"
#include "crypto/ZWSslWrapperTool.h"

#include <climits>

std::shared_ptr<ZWWriteSingleData> ZWWriteSingleData::writeSingleData(kx::Bytes data, int64_t tag) {
  auto r = std::make_shared<ZWWriteSingleData>();
  r->data = std::move(data);
  r->tag = tag;
  return r;
}

std::string ZWWriteSingleData::description() const {
  return kx::format("<ZWWriteSingleData tag:%lld length:%zu%@>", static_cast<long long>(tag), data.size(),
                    hmacData ? std::string(" encrypted") : std::string());
}

bool ZWWriteSingleData::sslChachaEncrypt(ssl_chacha_ctx* state) {
  // The cipher takes an int32 length, so data longer than INT32_MAX is refused rather than cut
  // short.
  if (data.empty() || !state || data.size() > static_cast<size_t>(INT32_MAX)) return false;
  kx::Bytes tagBytes(kTagLength);
  if (ssl_chacha_encrypt(state, data.data(), static_cast<int32_t>(data.size()), tagBytes.data(),
                         static_cast<uint32_t>(tagBytes.size())) != 0)
    return false;
  hmacData = std::move(tagBytes);
  return true;
}

bool ZWWriteSingleData::sslChachaDencryptVerify(ssl_chacha_ctx* state) {
  if (data.empty() || !state || !hmacData || hmacData->size() < kTagLength ||
      data.size() > static_cast<size_t>(INT32_MAX))
    return false;
  return ssl_chacha_decrypt(state, data.data(), static_cast<int32_t>(data.size()), hmacData->data()) == 0;
}
