#pragma once
// Session cipher and key helpers shared by the pairing handshakes, the Corvex
// framing and the mirror's key-frame encryption.
//
// The session cipher is ChaCha20 in its original form (64-bit nonce, 64-bit
// block counter in words 12-13) with a Poly1305 tag over the plaintext. There
// is no per-message nonce: each direction's position in its keystream is the
// message counter (one block for the Poly1305 key plus ceil(n/64) blocks per
// message), so both ends must process the same messages in the same order. A
// state that rejected a tag stays advanced; the direction cannot recover.
//
// Every function reports by its result alone and logs nothing. All functions
// have C linkage under these names.
#include <mbedtls/aes.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// One direction's cipher state. `state` is the ChaCha20 input block (constants,
// key, counter low/high, nonce); `block` the last keystream block produced.
typedef struct ssl_chacha_ctx {
  uint32_t state[16];
  uint32_t block[16];
} ssl_chacha_ctx;

// A new state from a 32- or 16-byte key and the first 8 nonce bytes, counter 0.
// None when the key length is neither or memory runs out.
ssl_chacha_ctx* ssl_chacha_setup(const uint8_t* key, int key_len, const uint8_t* nonce);
// Wipes and frees the state (nothing when absent).
void ssl_chacha_cleanup(ssl_chacha_ctx* ctx);
// Encrypts len bytes in place and writes the 16-byte tag. 0 on success; -1 (and
// nothing changes) when ctx or buf is absent, len <= 0 or tag_cap < 16.
int ssl_chacha_encrypt(ssl_chacha_ctx* ctx, uint8_t* buf, int32_t len, uint8_t* tag, uint32_t tag_cap);
// Decrypts len bytes in place and checks the tag in constant time. 0 when it
// matches; -1 when ctx, buf or tag is absent or len <= 0 (nothing changes), or
// when the tag differs (the buffer is decrypted and the state advanced anyway).
int ssl_chacha_decrypt(ssl_chacha_ctx* ctx, uint8_t* buf, int32_t len, const uint8_t* tag);

// out = first out_len bytes of SHA-512(first || second). 1 on success, 0 when an
// input is absent, a length negative or out_len > 64.
int hdkf_sha512(const uint8_t* first, int first_len, const uint8_t* second, int second_len,
                uint8_t* out, int out_len);
// out = first out_len bytes of SHA-512(label || data). 1 on success, 0 when data,
// label or out is absent, a length negative or out_len > 64.
int derive_shared_key(const uint8_t* data, int data_len, const uint8_t* label, int label_len,
                      uint8_t* out, int out_len);

// out[0..16) = MD5(text) with every byte XORed with the key-frame mask byte
// (setting "crypto.keyFrameMaskByte"). 1 on success, 0 when out is absent,
// out_cap < 16, text is absent or text_len < 1.
int generate_hash_key(uint8_t* out, int out_cap, const uint8_t* text, int text_len);
// key_out = generate_hash_key(key text), iv_out = generate_hash_key(IV text);
// both written only when both succeed. The two size arguments are not used.
int icrypt_get_key_iv(const uint8_t* iv_text, int iv_text_len, const uint8_t* key_text, int key_text_len,
                      uint8_t* key_out, int key_out_size, uint8_t* iv_out, int iv_out_size);
// AES-128-CBC encryption of length bytes (a multiple of 16, no padding) with the
// context's encryption key schedule (mbedtls_aes_setkey_enc beforehand); the IV
// is updated to the last ciphertext block so consecutive calls continue one
// chain; input and output may be the same buffer. 1 on success; 0 when ctx, key,
// iv or input is absent or the length is not a multiple of 16.
int zw_aes_crypt_cbc(mbedtls_aes_context* ctx, const uint8_t* key, uint8_t* iv, const uint8_t* input,
                     size_t length, uint8_t* output);

}  // extern "C"
