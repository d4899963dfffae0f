"""The receiver's side of the two Corvex pairing handshakes.

Each handshake is three request/reply exchanges. `EcdhReceiver` answers the
Ed25519/X25519 variant, `SrpReceiver` the SRP-6a login. Feed each request body
to `handle(body)`; it returns the reply body, or raises `PairingError` when the
request is refused. After the third exchange `send` and `receive` hold the
session cipher states (see session_cipher.py).

`fault` makes the receiver misbehave in one chosen way so the client's checks
can be exercised; see FAULTS.
"""
import hashlib
import hmac
import os

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.exceptions import InvalidSignature

from . import tlv
from .session_cipher import SessionCipher

# Protocol constants shared with the client (its protocol settings carry the
# same defaults).
DEFAULTS = {
    "pairing.senderSignatureKeyLabel": "CORVEX-PAIR-SENDER-SIG-KEY",
    "pairing.senderSignatureIVLabel": "CORVEX-PAIR-SENDER-SIG-SALT",
    "pairing.receiverSignatureKeyLabel": "CORVEX-PAIR-RECEIVER-SIGKEY",
    "pairing.receiverSignatureIVLabel": "CORVEX-PAIR-RECEIVER-SIG-SALT",
    "pairing.sessionKeyLabel": "CORVEX-MESSAGES-KEY",
    "pairing.sessionNonceLabel": "CORVEX-MESSAGES-NONCE",
    "srp.identity": "corvex-user",
    "srp.builtInPassword": "Corvex#Pairing1",
    "srp.confirmationKeyLabel": "CORVEX-SRP-VERIFY-KEY",
    "srp.confirmationNonceLabel": "CORVEX-SRP-VERIFY-SALT",
    "srp.sessionKeyLabel": "CORVEX-SRP-STREAM-CIPHER",
    "srp.sessionNonceLabel": "CORVEX-SRP-STREAM-IV-NONCE",
}

# RFC 5054 Appendix A, 2048-bit group, generator 2.
N_2048 = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB4B03310D"
    "CD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF74"
    "7359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D"
    "5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73", 16)
G_2048 = 2

ECDH_FAULTS = {
    "no-type": "stage 2 without record 1",
    "record3-65": "stage 2 record 3 of 65 bytes",
    "record3-40": "stage 2 record 3 of 40 bytes (the client reads the missing bytes as zero)",
    "swap-signature-order": "stage 4 signature made over the exchange keys in the other order",
    "low-order-point": "stage 4 exchange key is a low-order point (all-zero shared secret)",
    "wrong-echo": "stage 6 record 5 differs from the receiver random in its last byte",
}
SRP_FAULTS = {
    "salt-33": "stage 2 salt of 33 bytes",
    "b-equals-n": "stage 2 B equal to N",
    "b-zero": "stage 2 B of 256 zero bytes",
    "m2-19": "stage 4 M2 of 19 bytes",
    "wrong-m2": "stage 4 M2 with one bit changed",
    "confirm-ab": "stage 6 confirmation made over A || B instead of B || A",
    "bad-confirm-tag": "stage 6 confirmation tag with one bit changed",
}
FAULTS = dict(ECDH_FAULTS, **SRP_FAULTS)


class PairingError(Exception):
    pass


def sha512(*parts):
    h = hashlib.sha512()
    for p in parts:
        h.update(p)
    return h.digest()


def sha1(*parts):
    h = hashlib.sha1()
    for p in parts:
        h.update(p)
    return h.digest()


def _one_byte(records, rtype, expected, what):
    value = records.get(rtype)
    if value != bytes([expected]):
        raise PairingError("%s: record %d is %r, expected %02x" % (what, rtype, value, expected))


def _session_keys(s3, key_label, nonce_label):
    key = sha512(s3, key_label.encode())[:32]
    nonce = sha512(s3, nonce_label.encode())[:32]
    return SessionCipher(key, nonce), SessionCipher(key, nonce)


class EcdhReceiver:
    METHOD = 0x01

    def __init__(self, constants=None, fault=None):
        self.c = dict(DEFAULTS, **(constants or {}))
        if fault and fault not in ECDH_FAULTS:
            raise ValueError("unknown fault %s" % fault)
        self.fault = fault
        self.stage = 1
        self.send = self.receive = None

    def handle(self, body):
        records = tlv.parse(body)
        handler = {1: self._setup, 3: self._verify1, 5: self._verify2}.get(self.stage)
        if handler is None:
            raise PairingError("handshake already finished")
        reply = handler(records)
        self.stage += 2
        return reply

    def _setup(self, r):
        if r.get(0) != bytes([0x00, self.METHOD, 0x00, 0x01]):
            raise PairingError("stage 1: bad header %r" % r.get(0))
        _one_byte(r, 1, self.METHOD, "stage 1")
        _one_byte(r, 2, 0x01, "stage 1")
        if len(r.get(3, b"")) != 64:
            raise PairingError("stage 1: record 3 must be 64 bytes")
        self.sender_sign_pk = r[3][:32]
        self.sender_random = r[3][32:]
        self.sign_key = Ed25519PrivateKey.generate()
        self.sign_pk = self.sign_key.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.random = os.urandom(32)
        record3 = self.sign_pk + self.random
        if self.fault == "record3-65":
            record3 += b"\x00"
        elif self.fault == "record3-40":
            record3 = record3[:40]
            self.random = self.random[:8] + bytes(24)
        out = [] if self.fault == "no-type" else [(1, bytes([self.METHOD]))]
        return tlv.build(out + [(2, b"\x02"), (3, record3)])

    def _verify1(self, r):
        _one_byte(r, 1, self.METHOD, "stage 3")
        _one_byte(r, 2, 0x03, "stage 3")
        if len(r.get(4, b"")) != 64:
            raise PairingError("stage 3: record 4 must be 64 bytes")
        self.sender_x_pk = r[4][:32]
        if r[4][32:] != self.sender_sign_pk:
            raise PairingError("stage 3: signing key differs from stage 1")
        x_key = X25519PrivateKey.generate()
        self.x_pk = x_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PublicKey
        self.shared = x_key.exchange(X25519PublicKey.from_public_bytes(self.sender_x_pk))
        if self.fault == "low-order-point":
            self.x_pk = bytes(32)
        signed = self.sender_x_pk + self.x_pk if self.fault == "swap-signature-order" else self.x_pk + self.sender_x_pk
        signature = self.sign_key.sign(signed)
        key = sha512(self.c["pairing.receiverSignatureKeyLabel"].encode(), self.shared)[:16]
        iv = sha512(self.c["pairing.receiverSignatureIVLabel"].encode(), self.shared)[:16]
        enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        encrypted = enc.update(signature) + enc.finalize()
        return tlv.build([(1, bytes([self.METHOD])), (2, b"\x04"), (4, self.x_pk + encrypted)])

    def _verify2(self, r):
        _one_byte(r, 1, self.METHOD, "stage 5")
        _one_byte(r, 2, 0x05, "stage 5")
        if len(r.get(5, b"")) != 64:
            raise PairingError("stage 5: record 5 must be 64 bytes")
        key = sha512(self.c["pairing.senderSignatureKeyLabel"].encode(), self.shared)[:16]
        iv = sha512(self.c["pairing.senderSignatureIVLabel"].encode(), self.shared)[:16]
        dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
        signature = dec.update(r[5]) + dec.finalize()
        try:
            Ed25519PublicKey.from_public_bytes(self.sender_sign_pk).verify(signature, self.sender_x_pk + self.x_pk)
        except InvalidSignature:
            raise PairingError("stage 5: sender signature does not verify")
        s1 = sha512(self.sender_random, self.random)[:32]
        s2 = sha512(self.shared, s1)[:32]
        s3 = sha512(self.shared, s2)[:32]
        self.send, self.receive = _session_keys(s3, self.c["pairing.sessionKeyLabel"], self.c["pairing.sessionNonceLabel"])
        echo = bytearray(self.random)
        if self.fault == "wrong-echo":
            echo[31] ^= 0x01
        return tlv.build([(1, bytes([self.METHOD])), (2, b"\x06"), (5, bytes(echo))])


# ---------------------------------------------------------------------------
# SRP-6a (SHA-1, RFC 5054 padding, RFC 2945 proofs, MGF1-SHA1 session key).

def _first32(b):
    """The first 32 bytes, zero-filled when shorter."""
    return bytes(b[:32]).ljust(32, b"\x00")


def _bytes(n):
    """Big-endian bytes without leading zeros."""
    return n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")


def _pad(n, N):
    return n.to_bytes((N.bit_length() + 7) // 8, "big")


def mgf1_sha1(seed, length):
    out = b""
    counter = 0
    while len(out) < length:
        out += sha1(seed, counter.to_bytes(4, "big"))
        counter += 1
    return out[:length]


class SrpServerMath:
    """The server half of SRP-6a over a group (N, g)."""

    def __init__(self, N=N_2048, g=G_2048):
        self.N, self.g = N, g

    def k(self):
        return int.from_bytes(sha1(_bytes(self.N), _pad(self.g, self.N)), "big")

    def x(self, salt, identity, password):
        return int.from_bytes(sha1(salt, sha1(identity + b":" + password)), "big")

    def verifier(self, salt, identity, password):
        return pow(self.g, self.x(salt, identity, password), self.N)

    def B(self, v, b):
        return (self.k() * v + pow(self.g, b, self.N)) % self.N

    def u(self, A, B):
        return int.from_bytes(sha1(_pad(A, self.N), _pad(B, self.N)), "big")

    def S(self, A, v, u, b):
        return pow(A * pow(v, u, self.N), b, self.N)

    def M1(self, identity, salt, A_bytes, B_bytes, K):
        hn = sha1(_bytes(self.N))
        hg = sha1(_bytes(self.g))
        return sha1(bytes(a ^ b for a, b in zip(hn, hg)), sha1(identity), salt, A_bytes, B_bytes, K)


class SrpReceiver:
    METHOD = 0x02

    def __init__(self, screen_code="", constants=None, fault=None, N=N_2048, g=G_2048):
        self.c = dict(DEFAULTS, **(constants or {}))
        if fault and fault not in SRP_FAULTS:
            raise ValueError("unknown fault %s" % fault)
        self.fault = fault
        self.screen_code = screen_code
        self.math = SrpServerMath(N, g)
        self.stage = 1
        self.send = self.receive = None
        self.password_mode = None

    def handle(self, body):
        records = tlv.parse(body)
        handler = {1: self._setup, 3: self._verify1, 5: self._verify2}.get(self.stage)
        if handler is None:
            raise PairingError("handshake already finished")
        reply = handler(records)
        self.stage += 2
        return reply

    def _setup(self, r):
        header = r.get(0, b"")
        if len(header) != 4 or header[0] != 0x00 or header[1] != self.METHOD or header[3] != 0x01 \
                or header[2] not in (0, 1, 2):
            raise PairingError("stage 1: bad header %r" % header)
        _one_byte(r, 1, self.METHOD, "stage 1")
        _one_byte(r, 2, 0x01, "stage 1")
        if r.get(3) != b"pin\x00":
            raise PairingError("stage 1: record 3 must be 'pin'")
        identity = self.c["srp.identity"].encode()
        if r.get(4) != identity + b"\x00":
            raise PairingError("stage 1: unknown identity %r" % r.get(4))
        self.identity = identity
        self.password_mode = header[2]
        password = self.c["srp.builtInPassword"] if self.password_mode == 0 else self.screen_code
        self.salt = os.urandom(16)
        self.v = self.math.verifier(self.salt, identity, password.encode())
        self.b = int.from_bytes(os.urandom(32), "big")
        self.B = self.math.B(self.v, self.b)
        B_bytes = _bytes(self.B)
        salt = self.salt
        if self.fault == "salt-33":
            salt = os.urandom(33)
        elif self.fault == "b-equals-n":
            B_bytes = _bytes(self.math.N)
        elif self.fault == "b-zero":
            B_bytes = bytes(256)
        self.B_bytes = B_bytes
        return tlv.build([(1, bytes([self.METHOD])), (2, b"\x02"), (5, B_bytes), (6, salt)])

    def _verify1(self, r):
        _one_byte(r, 1, self.METHOD, "stage 3")
        _one_byte(r, 2, 0x03, "stage 3")
        A_bytes = r.get(5, b"")
        M1 = r.get(8, b"")
        if not A_bytes or len(A_bytes) > 256 or A_bytes[0] == 0 or len(M1) != 20:
            raise PairingError("stage 3: bad A or M1")
        A = int.from_bytes(A_bytes, "big")
        if A % self.math.N == 0:
            raise PairingError("stage 3: A is zero modulo N")
        u = self.math.u(A, self.B)
        if u == 0:
            raise PairingError("stage 3: u is zero")
        S = self.math.S(A, self.v, u, self.b)
        self.K = mgf1_sha1(_bytes(S), 40)
        self.A_bytes = A_bytes
        expected = self.math.M1(self.identity, self.salt, A_bytes, self.B_bytes, self.K)
        # A wrong password shows up to the client as a proof it cannot match:
        # answer with our own M2 all the same and refuse what follows.
        self.m1_ok = hmac.compare_digest(expected, M1)
        M2 = sha1(A_bytes, M1, self.K)
        if self.fault == "m2-19":
            M2 = M2[:19]
        elif self.fault == "wrong-m2":
            M2 = bytes([M2[0] ^ 0x01]) + M2[1:]
        return tlv.build([(1, bytes([self.METHOD])), (2, b"\x04"), (8, M2)])

    def _confirmation_cipher(self):
        key = sha512(self.c["srp.confirmationKeyLabel"].encode(), self.K)[:32]
        nonce = sha512(self.c["srp.confirmationNonceLabel"].encode(), self.K)[:32]
        return SessionCipher(key, nonce)

    def _verify2(self, r):
        if not self.m1_ok:
            raise PairingError("stage 5: the client proof M1 did not match")
        _one_byte(r, 1, self.METHOD, "stage 5")
        _one_byte(r, 2, 0x05, "stage 5")
        enc, tag, sender_random = r.get(9, b""), r.get(10, b""), r.get(11, b"")
        if len(enc) != 64 or len(tag) != 16 or len(sender_random) != 32:
            raise PairingError("stage 5: bad confirmation records")
        plain, ok = self._confirmation_cipher().decrypt(enc, tag)
        if not ok or not hmac.compare_digest(plain, _first32(self.A_bytes) + _first32(self.B_bytes)):
            raise PairingError("stage 5: sender confirmation does not match")
        mine = _first32(self.A_bytes) + _first32(self.B_bytes) if self.fault == "confirm-ab" else _first32(self.B_bytes) + _first32(self.A_bytes)
        my_enc, my_tag = self._confirmation_cipher().encrypt(mine)
        if self.fault == "bad-confirm-tag":
            my_tag = bytes([my_tag[0] ^ 0x01]) + my_tag[1:]
        self.random = os.urandom(32)
        s1 = sha512(sender_random, self.random)[:32]
        s2 = sha512(self.K[:32], s1)[:32]
        s3 = sha512(self.K[:32], s2)[:32]
        self.send, self.receive = _session_keys(s3, self.c["srp.sessionKeyLabel"], self.c["srp.sessionNonceLabel"])
        return tlv.build([(1, bytes([self.METHOD])), (2, b"\x06"), (9, my_enc), (10, my_tag), (11, self.random)])
