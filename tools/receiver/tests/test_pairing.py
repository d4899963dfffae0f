"""Known answers for the receiver's own cryptography, so the reference peer is
checked on its own and not only against the client it tests.

  cd tools/receiver && /usr/bin/python3 -m unittest discover -s tests
"""
import unittest

from corvex_receiver import tlv
from corvex_receiver.pairing import SrpServerMath, mgf1_sha1, sha1
from corvex_receiver.session_cipher import SessionCipher, keystream
from cryptography.hazmat.primitives import poly1305

N1024 = int(
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0E0D5D8E250B98BE4"
    "8E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA9A"
    "FD5138FE8376435B9FC61D2FC0EB06E3", 16)


class SrpRfc5054(unittest.TestCase):
    def test_appendix_b(self):
        m = SrpServerMath(N1024, 2)
        salt = bytes.fromhex("BEB25379D1A8581EB5A727673A2441EE")
        self.assertEqual(m.k(), 0x7556AA045AEF2CDD07ABAF0F665C3E818913186F)
        self.assertEqual(m.x(salt, b"alice", b"password123"), 0x94B7555AABE9127CC58CCF4993DB6CF84D16C124)
        v = m.verifier(salt, b"alice", b"password123")
        b = 0xE487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20
        a = 0x60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393
        A = pow(2, a, N1024)
        B = m.B(v, b)
        self.assertEqual(B >> 960, 0xBD0C61512C692C0C)
        u = m.u(A, B)
        self.assertEqual(u, 0xCE38B9593487DA98554ED47D70A7AE5F462EF019)
        S = m.S(A, v, u, b)
        self.assertEqual(S >> 960, 0xB0DC82BABCF30674)

    def test_mgf1(self):
        seed = b"seed"
        self.assertEqual(mgf1_sha1(seed, 40), (sha1(seed, b"\0\0\0\0") + sha1(seed, b"\0\0\0\1"))[:40])


class SessionCipherVectors(unittest.TestCase):
    def test_original_chacha20_keystream(self):
        ks = keystream(bytes(range(32)), bytes(range(8)), 0, 64)
        self.assertEqual(ks[:16].hex(), "f798a189f195e66982105ffb640bb775")
        self.assertEqual(keystream(bytes(32), bytes(7) + b"\1", 0, 16).hex(), "de9cba7bf3d69ef5e786dc63973f653a")

    def test_block_accounting_and_tag(self):
        c = SessionCipher(bytes(range(32)), bytes(range(8)))
        ct, tag = c.encrypt(bytes(192))
        ks = keystream(bytes(range(32)), bytes(range(8)), 0, 256)
        self.assertEqual(ct, ks[64:256])
        self.assertEqual(tag, poly1305.Poly1305.generate_tag(ks[:32], bytes(192)))
        self.assertEqual(c.counter, 4)
        c.encrypt(b"x")
        self.assertEqual(c.counter, 6)

    def test_poly1305_rfc8439(self):
        key = bytes.fromhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b")
        self.assertEqual(poly1305.Poly1305.generate_tag(key, b"Cryptographic Forum Research Group").hex(),
                         "a8061dc1305136c6c22b8baf0c0127a9")


class Tlv(unittest.TestCase):
    def test_round_trip_and_rules(self):
        body = tlv.build([(3, b"abc"), (1, b""), (3, b"zz")])
        self.assertEqual(tlv.parse(body), {3: b"abc", 1: b""})
        for bad in (body[:-1], body + b"\1\0\0", b"\1\0\0\0\xff\xff\xff\xff"):
            with self.assertRaises(tlv.TlvError):
                tlv.parse(bad)


if __name__ == "__main__":
    unittest.main()
