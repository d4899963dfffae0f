"""TLV records of the pairing bodies: little-endian signed 32-bit type and
length, then the value; records back to back, no header."""
import struct


class TlvError(ValueError):
    pass


def parse(body):
    """Records of a body as {type: value}; the first occurrence of a type wins."""
    records = {}
    offset = 0
    n = len(body)
    while offset < n:
        if n - offset < 8:
            raise TlvError("cut-off record header")
        rtype, length = struct.unpack_from("<ii", body, offset)
        if length < 0 or length > n - offset - 8:
            raise TlvError("record length out of range")
        value = bytes(body[offset + 8:offset + 8 + length])
        records.setdefault(rtype, value)
        offset += 8 + length
    return records


def build(records):
    """A body from (type, value) pairs, written in the given order."""
    out = bytearray()
    for rtype, value in records:
        out += struct.pack("<ii", rtype, len(value)) + bytes(value)
    return bytes(out)
