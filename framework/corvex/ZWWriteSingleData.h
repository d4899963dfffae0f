#pragma once
// ZWWriteSingleData: one Corvex message on its way in or out. Plain bytes when
// built; ciphertext plus its 16-byte authentication tag once encrypted; for a
// received frame, ciphertext until verified decryption turns it back into the
// plain message.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/value.h"

struct ssl_chacha_ctx;

class ZWWriteSingleData {
 public:
  static constexpr size_t kTagLength = 16;

  static std::shared_ptr<ZWWriteSingleData> writeSingleData(kx::Bytes data, int64_t tag);

  // Encrypts data in place with the sending state and keeps the tag in hmacData.
  // NO for empty data or no state; after a failure data is not to be used.
  bool sslChachaEncrypt(ssl_chacha_ctx* state);
  // Decrypts data in place and checks hmacData; YES only when the tag matched.
  // The state moves on either way.
  bool sslChachaDencryptVerify(ssl_chacha_ctx* state);

  kx::Bytes data;
  int64_t tag = 0;
  std::optional<kx::Bytes> hmacData;

  std::string description() const;
};
