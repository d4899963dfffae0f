#pragma once
// SM4 (GB/T 32907) with PKCS#7 padding in ECB or CBC mode.
//
// The object keeps the key, IV and mode the last caller set; every operation
// wipes the key, the IV, the round keys and its work buffers before it
// returns, so no key material outlives the call that used it. Callers set all
// three again before each operation (the add-on does so on every call).
#include <cstddef>
#include <cstdint>
#include <string>

class sm4 {
 public:
  enum Type : int32_t { ECB = 0, CBC = 1 };

  sm4() = default;
  ~sm4();
  sm4(const sm4&) = delete;
  sm4& operator=(const sm4&) = delete;

  void setKey(const std::string& key);
  void setIv(const std::string& iv);
  void setType(Type type);

  // On success `out` is a malloc'd block of `outLength` bytes (at least one
  // byte is allocated, so an empty result is still a block) owned by the
  // caller, who frees it with free(). On failure out is null and false is
  // returned: key or IV not 16 bytes, input too long for 32-bit lengths, and
  // for decryption input that is not whole blocks or whose padding is bad.
  bool encrypt(const uint8_t* in, size_t length, uint8_t** out, size_t* outLength);
  bool decrypt(const uint8_t* in, size_t length, uint8_t** out, size_t* outLength);

  // Byte-string forms; the empty string on failure.
  std::string encrypt(const std::string& in);
  std::string decrypt(const std::string& in);

  static constexpr size_t kBlock = 16;

 private:
  void wipeKeyMaterial();

  std::string key_;
  std::string iv_;
  Type type_ = CBC;
};

// Wipes memory in a way the optimiser may not drop.
void sm4SecureZero(void* p, size_t n);
