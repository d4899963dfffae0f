"""Corvex message framing as the receiver sees it.

Plain messages are HTTP/RTSP-style: a start line, header lines, an empty
line, then exactly Content-Length body bytes. After pairing, every message
travels as an encrypted frame: n (signed 32-bit little-endian), n bytes of
ChaCha20 ciphertext, then a 16-byte Poly1305 tag over the plaintext.

The session cipher states come from the pairing (session_cipher.py).
"""

import struct

MAX_HEAD = 64 * 1024
MAX_BODY = 16 * 1024 * 1024


class FramingError(Exception):
    pass


class Message:
    def __init__(self, start_line: str, headers: list, body: bytes, raw: bytes):
        self.start_line = start_line
        self.headers = headers  # list of (name, value) in order
        self.body = body
        self.raw = raw

    def header(self, name: str):
        low = name.lower()
        for k, v in self.headers:
            if k.lower() == low:
                return v
        return None

    @property
    def is_request(self) -> bool:
        return not (self.start_line.startswith("HTTP/") or self.start_line.startswith("RTSP/"))

    @property
    def method(self):
        return self.start_line.split(" ", 1)[0] if self.is_request else None

    @property
    def path(self):
        parts = self.start_line.split(" ")
        return parts[1] if self.is_request and len(parts) > 1 else None

    @property
    def status(self):
        if self.is_request:
            return None
        parts = self.start_line.split(" ", 2)
        return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def parse_message(raw: bytes) -> Message:
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("utf-8", "replace").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers.append((name.strip(), value[1:] if value.startswith(" ") else value))
    return Message(lines[0], headers, body, raw)


def build_message(start_line: str, headers: list, body: bytes = b"") -> bytes:
    out = start_line + "\r\n"
    for k, v in headers:
        out += "%s: %s\r\n" % (k, v)
    out += "Content-Length: %d\r\n\r\n" % len(body)
    return out.encode("utf-8") + body


def build_frame(cipher: bytes, tag: bytes) -> bytes:
    return struct.pack("<i", len(cipher)) + cipher + tag


class Cutter:
    """Cuts a byte stream into plain messages or encrypted frames."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data: bytes):
        self.buf += data

    def next_plain(self):
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            if len(self.buf) > MAX_HEAD:
                raise FramingError("head too long")
            return None
        head = bytes(self.buf[:end]).decode("utf-8", "replace")
        length = 0
        for line in head.split("\r\n")[1:]:
            name, sep, value = line.partition(":")
            if sep and name.lower() == "content-length":
                try:
                    length = int(value.strip())
                except ValueError:
                    length = 0
                break
        if length < 0 or length > MAX_BODY:
            raise FramingError("bad Content-Length %d" % length)
        total = end + 4 + length
        if len(self.buf) < total:
            return None
        raw = bytes(self.buf[:total])
        del self.buf[:total]
        return raw

    def next_frame(self):
        if len(self.buf) < 20:
            return None
        (n,) = struct.unpack("<i", bytes(self.buf[:4]))
        if n < 0 or n > MAX_BODY:
            raise FramingError("bad frame length %d" % n)
        if len(self.buf) < n + 20:
            return None
        cipher = bytes(self.buf[4:4 + n])
        tag = bytes(self.buf[4 + n:n + 20])
        del self.buf[:n + 20]
        return cipher, tag
