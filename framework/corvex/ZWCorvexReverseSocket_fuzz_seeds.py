#!/usr/bin/python3
"""Writes the encrypted seeds of ZWCorvexReverseSocket_fuzz (the files named
encrypted_*): the receiver's messages of the plain seeds, each sealed as one
frame by the reference receiver's own session cipher and framing, with the
fuzz target's session key and nonce, so that the fuzzer starts past the check.
Run from anywhere with Debian's python3 (python3-cryptography):
  /usr/bin/python3 framework/corvex/ZWCorvexReverseSocket_fuzz_seeds.py
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "receiver"))

from corvex_receiver.framing import Cutter, build_frame  # noqa: E402
from corvex_receiver.session_cipher import SessionCipher  # noqa: E402

KEY = b"Corvex fuzz session key 01234567"  # kSessionKey of the target
NONCE = b"nonce001"  # kSessionNonce
CORPUS = os.path.join(HERE, "ZWCorvexReverseSocket_fuzz_corpus")

# First byte: bits 0-5 the read size - 1 (63: all at once), bit 6 the session
# key set, bit 7 waiting for the registration's reply.
WHOLE, ENCRYPTED, AWAITING = 0x3F, 0x40, 0x80


def plain_messages(seed):
    """The messages of a plain seed, cut as the receiver cuts them."""
    with open(os.path.join(CORPUS, seed), "rb") as f:
        data = f.read()[1:]
    cutter = Cutter()
    cutter.feed(data)
    out = []
    while True:
        raw = cutter.next_plain()
        if raw is None:
            return out
        out.append(raw)


def sealed(messages, cipher=None):
    cipher = cipher or SessionCipher(KEY, NONCE)
    return b"".join(build_frame(*cipher.encrypt(m)) for m in messages)


def write(name, first, body):
    with open(os.path.join(CORPUS, name), "wb") as f:
        f.write(bytes([first]) + body)


def main():
    events = plain_messages("events_playing_paused_ended")
    registration = plain_messages("registration_reply")
    write("encrypted_registration_reply", ENCRYPTED | AWAITING | WHOLE, sealed(registration))
    write("encrypted_registration_refused_453", ENCRYPTED | AWAITING | WHOLE,
          sealed(plain_messages("registration_refused_453")))
    write("encrypted_event_before_registration_reply", ENCRYPTED | AWAITING | 16,
          sealed(plain_messages("event_before_registration_reply")))
    write("encrypted_events_playing_paused_ended", ENCRYPTED | WHOLE, sealed(events))
    write("encrypted_event_byte_by_byte", ENCRYPTED | 0, sealed(events[:1]))
    write("encrypted_event_binary_plist_in_reads_of_7", ENCRYPTED | 6,
          sealed(plain_messages("event_binary_plist")))

    # A frame whose tag does not match: the one before it is read, nothing after.
    # Read in pieces of 11 bytes, so that the frames after the broken one
    # arrive in later reads, which the socket must drop rather than cut.
    cipher = SessionCipher(KEY, NONCE)
    good = sealed(events[:1], cipher)
    text, tag = cipher.encrypt(events[1])
    broken = build_frame(text, bytes([tag[0] ^ 1]) + tag[1:])
    write("encrypted_tag_broken_after_an_event", ENCRYPTED | 10, good + broken + sealed(events[2:], cipher))
    # A frame that says it holds nothing, and one whose length is negative.
    write("encrypted_empty_frame_after_an_event", ENCRYPTED | WHOLE, sealed(events[:1]) + struct.pack("<i", 0) + bytes(16))
    write("encrypted_frame_length_negative", ENCRYPTED | 9,
          sealed(events[:1]) + struct.pack("<i", -1) + bytes(16) + sealed(events[1:2]))


if __name__ == "__main__":
    main()
