"""Drives one receiver-side pairing over standard input and output.

Frames in both directions: a 4-byte big-endian length, then the payload. The
first three frames in are the client's handshake request bodies; each is
answered with the reply body, or with an empty frame when the receiver refuses
it (the reason goes to standard error). After the handshake every frame in is
one encrypted message (ciphertext then its 16-byte tag); the receiver decrypts
it with its receiving state and answers "echo:" + plaintext encrypted with its
sending state (an empty frame when the tag does not match).

  /usr/bin/python3 -m corvex_receiver.pairing_cli --variant ecdh [--fault NAME]
  /usr/bin/python3 -m corvex_receiver.pairing_cli --variant srp --code 1234 [--fault NAME]
"""
import argparse
import struct
import sys

from .pairing import FAULTS, EcdhReceiver, PairingError, SrpReceiver


def read_frame(stream):
    head = stream.read(4)
    if len(head) < 4:
        return None
    (n,) = struct.unpack(">I", head)
    payload = stream.read(n)
    if len(payload) < n:
        return None
    return payload


def write_frame(stream, payload):
    stream.write(struct.pack(">I", len(payload)) + payload)
    stream.flush()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--variant", choices=["ecdh", "srp"], required=True)
    ap.add_argument("--code", default="", help="the receiver's screen code (SRP password modes 1 and 2)")
    ap.add_argument("--fault", choices=sorted(FAULTS), help="misbehave in one way")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="override a protocol constant (same keys as the client's settings)")
    args = ap.parse_args(argv)
    constants = dict(kv.split("=", 1) for kv in args.set)
    if args.variant == "ecdh":
        receiver = EcdhReceiver(constants, args.fault)
    else:
        receiver = SrpReceiver(args.code, constants, args.fault)

    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    failed = False
    while True:
        frame = read_frame(stdin)
        if frame is None:
            return 0
        if failed:
            write_frame(stdout, b"")
            continue
        if receiver.stage <= 5:
            try:
                write_frame(stdout, receiver.handle(frame))
            except (PairingError, ValueError) as e:
                print("pairing refused: %s" % e, file=sys.stderr)
                failed = True
                write_frame(stdout, b"")
            continue
        if len(frame) <= 16:
            write_frame(stdout, b"")
            continue
        plaintext, ok = receiver.receive.decrypt(frame[:-16], frame[-16:])
        if not ok:
            print("message tag does not match", file=sys.stderr)
            write_frame(stdout, b"")
            continue
        ciphertext, tag = receiver.send.encrypt(b"echo:" + plaintext)
        write_frame(stdout, ciphertext + tag)


if __name__ == "__main__":
    sys.exit(main())
