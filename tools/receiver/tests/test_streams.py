"""The stream sinks against streams made here: packets framed by hand from an
ffmpeg/x264 encoding, key frames encrypted with the chained cipher.

  cd tools/receiver && /usr/bin/python3 -m unittest tests.test_streams
"""
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from corvex_receiver import streams

AGENT = streams.DEFAULT_CLIENT_AGENT
STREAM_TIME = "1765700000"


def annexb_nals(data):
    """NAL units of an Annex-B stream (3- or 4-byte start codes)."""
    out, i, starts = [], 0, []
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        nal = data[s:end]
        while nal.endswith(b"\x00"):
            nal = nal[:-1]
        out.append(nal)
    return out


def header(ptype, length, sizes):
    h = bytearray(128)
    struct.pack_into("<I", h, 0, length)
    h[4:8] = ptype
    struct.pack_into("<II", h, 8, 123, int(time.time()))
    return h, sizes


def codec_packet(sps, pps, w, h):
    payload = bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + struct.pack(">H", len(sps)) + sps + \
        bytes([1]) + struct.pack(">H", len(pps)) + pps
    hdr = bytearray(128)
    struct.pack_into("<I", hdr, 0, len(payload))
    hdr[4:8] = streams.CODEC_TYPE
    for off in (16, 40, 56):
        struct.pack_into("<f", hdr, off, w)
    for off in (20, 44, 60):
        struct.pack_into("<f", hdr, off, h)
    return bytes(hdr) + payload


def frame_packet(payload):
    hdr = bytearray(128)
    struct.pack_into("<I", hdr, 0, len(payload))
    for off in (16, 40, 56):
        struct.pack_into("<I", hdr, off, 1920)
    for off in (20, 44, 60):
        struct.pack_into("<I", hdr, off, 1080)
    return bytes(hdr) + payload


def encode_clip(frames=30, size="320x240"):
    """Pictures of a test pattern as lists of NAL units, and the parameter sets."""
    raw = subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=%s:rate=30" % size,
         "-frames:v", str(frames), "-c:v", "libx264", "-g", "10", "-bf", "0", "-pix_fmt", "yuv420p",
         "-f", "h264", "-"], capture_output=True, check=True).stdout
    sps = pps = None
    pictures, cur = [], []
    for nal in annexb_nals(raw):
        t = nal[0] & 0x1F
        if t == 7:
            sps = nal
        elif t == 8:
            pps = nal
        elif t == 9:
            continue
        elif t in (1, 5):
            cur.append(nal)
            pictures.append(cur)
            cur = []
        else:
            cur.append(nal)  # SEI travels with the next picture, as the encoder delivers it
    return sps, pps, pictures


def sender_stream(sps, pps, pictures, cipher):
    out = [codec_packet(sps, pps, 320.0, 240.0)]
    for pic in pictures:
        payload = b"".join(struct.pack(">I", len(n)) + n for n in pic)
        if any(n[0] & 0x1F == 5 for n in pic):
            payload = cipher.encrypt(payload)
        out.append(frame_packet(payload))
    return out


@unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg missing")
class VideoSink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sps, cls.pps, cls.pictures = encode_clip()

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_key_frame_cipher_spans_and_chain(self):
        c = streams.KeyFrameCipher(AGENT, STREAM_TIME)
        for length, n in ((36, 0), (37, 16), (1005, 496), (5, 0), (0, 0)):
            self.assertEqual(streams.encrypted_span(length), (5, n), length)
        a, b = os.urandom(1005), os.urandom(1005)
        ea = c.encrypt(a)
        eb = c.encrypt(b)
        self.assertEqual(ea[:5], a[:5])
        self.assertEqual(ea[501:], a[501:])
        self.assertNotEqual(ea[5:501], a[5:501])
        # The second frame continues the chain: with a fresh IV it differs.
        fresh = streams.KeyFrameCipher(AGENT, STREAM_TIME)
        self.assertNotEqual(fresh.encrypt(b), eb)
        d = streams.KeyFrameCipher(AGENT, STREAM_TIME)
        self.assertEqual(d.decrypt(ea), a)
        self.assertEqual(d.decrypt(eb), b)

    def test_stream_decodes_every_picture_with_chained_key_frames(self):
        packets = sender_stream(self.sps, self.pps, self.pictures, streams.KeyFrameCipher(AGENT, STREAM_TIME))
        path = os.path.join(self.dir, "s.h264")
        sink = streams.VideoStreamSink(streams.KeyFrameCipher(AGENT, STREAM_TIME), path)
        data = b"".join(packets)
        for i in range(0, len(data), 777):   # arbitrary cuts
            sink.feed(data[i:i + 777])
        sink.close()
        self.assertEqual(sink.codec_packets, 1)
        self.assertEqual(sink.frame_packets, len(self.pictures))
        self.assertEqual(sink.key_frames, 3)
        self.assertEqual(sink.sizes, [(320.0, 240.0)])
        self.assertEqual(sink.frame_header_sizes, {(1920, 1080, 1920, 1080, 1920, 1080)})
        png = os.path.join(self.dir, "last.png")
        frames, err = streams.decode(path, png)
        self.assertEqual(frames, len(self.pictures), err)
        self.assertEqual(err, "")
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_wrong_key_is_visible_in_the_decode(self):
        packets = sender_stream(self.sps, self.pps, self.pictures, streams.KeyFrameCipher("another agent text", STREAM_TIME))
        path = os.path.join(self.dir, "s.h264")
        sink = streams.VideoStreamSink(streams.KeyFrameCipher(AGENT, STREAM_TIME), path)
        try:
            sink.feed(b"".join(packets))
        except streams.StreamError:
            return  # the lengths of a wrongly decrypted key frame did not add up
        finally:
            sink.close()
        frames, err = streams.decode(path)
        self.assertTrue(err or frames < len(self.pictures))

    def test_malformed_streams_end_with_an_error(self):
        good = codec_packet(self.sps, self.pps, 320.0, 240.0)
        cases = {
            "huge length": struct.pack("<I", 1 << 31) + bytes(124),
            "unknown type": struct.pack("<I", 0) + b"\x02\x00\x00\x00" + bytes(120),
            "bad avcC version": good[:128] + b"\x02" + good[129:],
            "lengths past payload": frame_packet(struct.pack(">I", 100) + b"\x41\x00"),
            "PPS count": good[:128 + 8 + len(self.sps)] + b"\x02" + good[128 + 9 + len(self.sps):],
        }
        for name, data in cases.items():
            with self.subTest(name):
                sink = streams.VideoStreamSink(None, None)
                with self.assertRaises(streams.StreamError):
                    sink.feed(data)

    def test_receiver_over_loopback_pauses_and_resumes(self):
        r = streams.StreamReceiver(self.dir, STREAM_TIME)
        try:
            packets = sender_stream(self.sps, self.pps, self.pictures, streams.KeyFrameCipher(AGENT, STREAM_TIME))
            r.pause()
            s = socket.create_connection(("127.0.0.1", r.video_port))
            s.setblocking(False)
            # Paused: the kernel buffers fill and a large write stops short.
            blob = b"".join(packets) * 1
            sent = 0
            try:
                while True:
                    sent += s.send(bytes(8 << 20))
            except BlockingIOError:
                pass
            self.assertLess(sent, 64 << 20)
            s.close()
            # A fresh stream, read normally.
            deadline = time.time() + 5
            while r.sink is None and time.time() < deadline:
                time.sleep(0.01)
            r.resume()
            s = socket.create_connection(("127.0.0.1", r.video_port))
            s.sendall(blob)
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            seq, ts = 0, 480
            for _ in range(5):
                seq, ts = seq + 1, ts + 480
                u.sendto(struct.pack(">BBHII", 0x80, 0x60, seq, ts, 0) + b"\x11" * 20, ("127.0.0.1", r.audio_port))
            u.close()
            s.close()
            deadline = time.time() + 5
            while (r.streams < 2 or r.sink.frame_packets < len(self.pictures) or r.audio_sink.count < 5) \
                    and time.time() < deadline:
                time.sleep(0.01)
            time.sleep(0.05)
            rep = r.report()
            self.assertEqual(rep["decoded"], len(self.pictures), rep)
            self.assertEqual(rep["audio"], {"datagrams": 5, "first": [1, 960], "out_of_order": 0, "errors": []})
        finally:
            r.close()


class AudioSink(unittest.TestCase):
    def rtp(self, seq, ts, b0=0x80, b1=0x60, ssrc=0, body=b"\x01\x02"):
        return struct.pack(">BBHII", b0, b1, seq, ts, ssrc) + body

    def test_order_wrap_and_bad_headers(self):
        a = streams.AudioStreamSink()
        for seq, ts in ((65534, 0xFFFFFE20), (65535, 0), (0, 480), (1, 960)):  # both counters wrap
            a.feed(self.rtp(seq, ts))
        self.assertEqual((a.out_of_order, a.errors), (0, []))
        a.feed(self.rtp(3, 1440))   # one lost
        self.assertEqual(a.out_of_order, 1)
        b = streams.AudioStreamSink()
        for d in (self.rtp(1, 960, b0=0x90), self.rtp(2, 1440, b1=0xE0), self.rtp(3, 1920, ssrc=5),
                  self.rtp(4, 2400, body=b""), b"\x80\x60"):
            b.feed(d)
        self.assertEqual(len(b.errors), 5, b.errors)


if __name__ == "__main__":
    unittest.main()
