"""The Corvex session cipher: original ChaCha20 (64-bit counter, 64-bit nonce)
with a Poly1305 tag over the plaintext. Per message: one keystream block whose
first 32 bytes key Poly1305, then ceil(n/64) blocks XORed over the text; the
unused tail of the last block is dropped."""
import hmac

from cryptography.hazmat.primitives import poly1305
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms


def keystream(key, nonce8, counter, nbytes):
    # OpenSSL's ChaCha20 takes the whole last half of the input block as its
    # "nonce": counter (8 bytes, little-endian) then the 8-byte nonce.
    iv = counter.to_bytes(8, "little") + nonce8
    enc = Cipher(algorithms.ChaCha20(key, iv), mode=None).encryptor()
    return enc.update(bytes(nbytes))


def _xor(a, b):
    n = len(a)
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(n, "little")


class SessionCipher:
    def __init__(self, key, nonce):
        if len(key) != 32 or len(nonce) < 8:
            raise ValueError("session cipher needs a 32-byte key and an 8-byte nonce")
        self.key = bytes(key)
        self.nonce = bytes(nonce[:8])
        self.counter = 0

    def _take(self, nbytes):
        blocks = (nbytes + 63) // 64
        ks = keystream(self.key, self.nonce, self.counter, blocks * 64)
        self.counter += blocks
        return ks[:nbytes]

    def encrypt(self, plaintext):
        if not plaintext:
            raise ValueError("empty message")
        poly_key = self._take(64)[:32]
        tag = poly1305.Poly1305.generate_tag(poly_key, plaintext)
        ks = self._take(len(plaintext))
        return _xor(plaintext, ks), tag

    def decrypt(self, ciphertext, tag):
        """(plaintext, ok); the state advances whatever the tag says."""
        if not ciphertext:
            raise ValueError("empty message")
        poly_key = self._take(64)[:32]
        ks = self._take(len(ciphertext))
        plaintext = _xor(ciphertext, ks)
        expected = poly1305.Poly1305.generate_tag(poly_key, plaintext)
        return plaintext, hmac.compare_digest(expected, bytes(tag))
