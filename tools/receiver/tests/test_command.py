"""The command role feeding the stream sinks, and the receiver's line commands,
against the receiver process itself (plain requests, streams framed here).

  cd tools/receiver && /usr/bin/python3 -m unittest tests.test_command
"""
import json
import os
import plistlib
import queue
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from corvex_receiver import latency, streams
from corvex_receiver.framing import Cutter, build_message, parse_message

from tests.test_streams import annexb_nals, encode_clip, sender_stream

AGENT = "TestSender/0.1-abcd"   # taken from the SETUP's User-Agent
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class ReceiverProcess:
    def __init__(self, *args):
        env = dict(os.environ, PYTHONPATH=HERE, PYTHONDONTWRITEBYTECODE="1")
        self.proc = subprocess.Popen([sys.executable, "-m", "corvex_receiver", "--port", "0", "--exit-with-stdin",
                                      *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.events = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.listening = self.next("listening")

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def next(self, name, timeout=30, **match):
        for e in self.seen:
            if e["event"] == name and all(e.get(k) == v for k, v in match.items()):
                self.seen.remove(e)
                return e
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                e = self.events.get(timeout=max(0.01, deadline - time.time()))
            except queue.Empty:
                break
            if e["event"] == name and all(e.get(k) == v for k, v in match.items()):
                return e
            self.seen.append(e)
        raise AssertionError("no %s event; saw %s" % (name, [x["event"] for x in self.seen]))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.reader.join(timeout=10)
        self.proc.stdout.close()


class Control:
    """A plain command connection to the receiver."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.cutter = Cutter()
        self.cseq = 0

    def request(self, line, body=None):
        self.cseq += 1
        headers = [("CSeq", str(self.cseq)), ("User-Agent", AGENT)]
        data = b""
        if body is not None:
            data = plistlib.dumps(body, fmt=plistlib.FMT_XML)
            headers.append(("Content-Type", "application/plist+xml"))
        self.s.sendall(build_message(line, headers, data))
        while True:
            raw = self.cutter.next_plain()
            if raw is not None:
                reply = parse_message(raw)
                return plistlib.loads(reply.body) if reply.body else None
            chunk = self.s.recv(65536)
            if not chunk:
                raise AssertionError("connection closed")
            self.cutter.feed(chunk)

    def setup_video(self, stream_time):
        r = self.request("SETUP rtsp://127.0.0.1/sid RTSP/1.0",
                         {"event-port": 0, "stream-time": stream_time, "streams": [{"type": 97}]})
        return r["streams"][0]["data-port"]

    def setup_audio(self):
        r = self.request("SETUP rtsp://127.0.0.1/sid/audio RTSP/1.0", {"ast": 1, "streams": [{"type": 96}]})
        return r["streams"][0]["data-port"]

    def close(self):
        self.s.close()


def rtp(seq, ts):
    return struct.pack(">BBHII", 0x80, 0x60, seq, ts, 0) + b"\x11" * 20


@unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg missing")
class CommandRoleStreams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sps, cls.pps, cls.pictures = encode_clip(frames=20)

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.rx = ReceiverProcess("--stream-out", self.dir)
        self.control = Control(self.rx.listening["port"])

    def tearDown(self):
        self.control.close()
        self.rx.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def stream(self, stream_time):
        return b"".join(sender_stream(self.sps, self.pps, self.pictures, streams.KeyFrameCipher(AGENT, stream_time)))

    def test_cast_through_setup_decodes_with_each_setups_stream_time(self):
        self.assertEqual(self.rx.listening["stream_out"], self.dir)
        video_port = self.control.setup_video("1765700001")
        audio_port = self.control.setup_audio()
        v = socket.create_connection(("127.0.0.1", video_port))
        v.sendall(self.stream("1765700001"))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for i in range(1, 6):
            u.sendto(rtp(i, 480 + 480 * i), ("127.0.0.1", audio_port))
        self.rx.next("video_stream_connected")
        first = self.rx.next("audio_datagram")
        self.assertEqual((first["seq"], first["timestamp"]), (1, 960))
        self.rx.send("report %d 5" % len(self.pictures))
        rep = self.rx.next("stream_report")
        self.assertTrue(rep["complete"], rep)
        self.assertEqual(rep["decoded"], len(self.pictures), rep)
        self.assertEqual(rep["key_frames"], 2)
        self.assertEqual(rep["errors"], [])
        self.assertEqual(rep["audio"]["datagrams"], 5)
        self.assertEqual(rep["audio"]["out_of_order"], 0)
        self.assertEqual(rep["last_picture"], os.path.join(self.dir, "last.png"))
        v.close()
        closed = self.rx.next("video_stream_closed")
        self.assertEqual((closed["frames"], closed["codec"], closed["key_frames"]), (len(self.pictures), 1, 2))
        self.assertGreater(closed["bytes"], 0)
        self.control.request("TEARDOWN rtsp://127.0.0.1/sid RTSP/1.0", {"streams": [{"type": 96}]})
        self.assertEqual(self.rx.next("audio")["datagrams"], 5)

        # The next cast's SETUP carries another stream time: the next connection uses it.
        self.control.setup_video("1765700999")
        v = socket.create_connection(("127.0.0.1", video_port))
        v.sendall(self.stream("1765700999"))
        self.assertEqual(self.rx.next("video_stream_connected", stream=2)["stream_time"], "1765700999")
        self.rx.send("report %d" % len(self.pictures))
        rep = self.rx.next("stream_report")
        self.assertEqual((rep["decoded"], rep["video_streams"], rep["errors"]), (len(self.pictures), 2, []), rep)
        v.close()

    def test_pause_resume_and_drop(self):
        video_port = self.control.setup_video("1765700002")
        audio_port = self.control.setup_audio()
        self.rx.send("pause-video")
        self.rx.next("video_paused")
        v = socket.create_connection(("127.0.0.1", video_port))
        self.rx.next("video_stream_connected")
        v.setblocking(False)
        sent = 0
        try:
            while sent < (256 << 20):
                sent += v.send(bytes(1 << 20))
        except BlockingIOError:
            pass
        self.assertLess(sent, 256 << 20, "a paused receiver kept reading")
        # Paused, the receiver still goes away when asked to: the sender sees a reset.
        self.rx.send("drop-video")
        self.assertEqual(self.rx.next("video_dropped")["connections"], 1)
        closed = self.rx.next("video_stream_closed")
        self.assertTrue(closed["dropped"])
        v.setblocking(True)
        v.settimeout(5)
        with self.assertRaises(OSError):
            for _ in range(100):
                v.send(bytes(1 << 16))
                time.sleep(0.01)
        v.close()
        self.rx.next("audio")   # the audio summary as the audio socket closes
        # A new cast after the drop gets a fresh audio socket and reads normally again.
        self.rx.send("resume-video")
        self.rx.next("video_resumed")
        self.control.setup_video("1765700003")
        new_audio = self.control.setup_audio()
        self.assertNotEqual(new_audio, 0)
        v = socket.create_connection(("127.0.0.1", video_port))
        v.sendall(self.stream("1765700003"))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.sendto(rtp(1, 960), ("127.0.0.1", new_audio))
        self.rx.send("report %d 1" % len(self.pictures))
        rep = self.rx.next("stream_report")
        self.assertEqual((rep["decoded"], rep["audio"]["datagrams"]), (len(self.pictures), 1), rep)
        v.close()
        u.close()
        del audio_port

    def test_send_event_goes_to_the_event_port_of_the_last_video_setup(self):
        self.rx.send("send-event POST /corvex-event preempt_stopped")
        self.assertIn("no video SETUP", self.rx.next("command_error")["reason"])
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        port = server.getsockname()[1]
        self.control.request("SETUP rtsp://127.0.0.1/sid RTSP/1.0",
                             {"event-port": port, "stream-time": "1765700001", "streams": [{"type": 97}]})
        self.rx.send("send-event POST /corvex-event preempt_stopped 中")
        peer, _ = server.accept()
        peer.settimeout(10)
        data = b""
        while True:
            chunk = peer.recv(4096)
            if not chunk:
                break
            data += chunk
        peer.close()
        server.close()
        self.assertEqual(data, "POST /corvex-event preempt_stopped 中".encode("utf-8"))
        sent = self.rx.next("event_sent")
        self.assertEqual((sent["host"], sent["port"], sent["bytes"]), ("127.0.0.1", port, len(data)))

    def test_unknown_and_malformed_commands_are_reported(self):
        self.rx.send("frobnicate")
        self.assertEqual(self.rx.next("command_error")["reason"], "unknown command")
        self.rx.send("report many")
        self.assertEqual(self.rx.next("command_error")["reason"], "counts must be integers")


@unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg missing")
class LatencyLog(unittest.TestCase):
    def test_every_decoded_picture_logs_its_counter(self):
        w, h = 320, 240
        rows = latency.band_height(h)
        counters = list(range(40, 52))
        frames = b"".join(latency.render_band(c, w, h) + bytes((x + c * 5) & 0xFF for x in range(w)) * (h - rows)
                          for c in counters)
        raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray",
                              "-s", "%dx%d" % (w, h), "-i", "pipe:0", "-c:v", "libx264", "-threads", "1",
                              "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                              "-f", "h264", "pipe:1"], input=frames, capture_output=True, check=True).stdout
        sps = pps = None
        pictures, cur = [], []
        for nal in annexb_nals(raw):
            t = nal[0] & 0x1F
            if t == 7:
                sps = nal
            elif t == 8:
                pps = nal
            elif t in (1, 5):
                pictures.append(cur + [nal])
                cur = []
            elif t != 9:
                cur.append(nal)
        d = tempfile.mkdtemp()
        try:
            log = os.path.join(d, "decoded.log")
            rx = ReceiverProcess("--stream-out", d, "--latency-log", log)
            control = Control(rx.listening["port"])
            port = control.setup_video("1765700005")
            before = time.monotonic_ns()
            v = socket.create_connection(("127.0.0.1", port))
            v.sendall(b"".join(sender_stream(sps, pps, pictures, streams.KeyFrameCipher(AGENT, "1765700005"))))
            v.close()
            rx.next("video_stream_closed")   # the live decoder has finished with the stream
            rx.send("report")
            rep = rx.next("stream_report")
            control.close()
            rx.close()
            with open(log) as f:
                lines = [tuple(int(x) for x in line.split()) for line in f]
            self.assertEqual([c for c, _ in lines], counters)
            self.assertTrue(all(before <= t <= time.monotonic_ns() for _, t in lines))
            self.assertEqual(rep["latency"], {"log": log, "pictures": len(counters), "unreadable": 0})
        finally:
            shutil.rmtree(d, ignore_errors=True)


class DefaultStreamFolder(unittest.TestCase):
    def test_launcher_run_removes_its_own_folder(self):
        rx = ReceiverProcess()
        out = rx.listening["stream_out"]
        self.assertTrue(os.path.isdir(out))
        rx.close()
        self.assertFalse(os.path.exists(out))


class CounterCode(unittest.TestCase):
    def test_round_trip_and_damage(self):
        for w, h in ((1920, 1080), (1280, 720), (640, 480)):
            for c in (0, 1, 2, 0x5555, 0xAAAA, 0xFFFF, 12345, 70000):
                self.assertEqual(latency.read_counter(latency.render_band(c, w, h), w), c & 0xFFFF, (w, h, c))
        w, h = 1920, 1080
        band = bytearray(latency.render_band(0x1234, w, h))
        cw, rows = latency.cell_width(w), latency.band_height(h)
        # One flipped data cell fails the check nibble.
        for y in range(rows):
            for x in range(5 * cw, 6 * cw):
                band[y * w + x] ^= 0xFF
        self.assertIsNone(latency.read_counter(bytes(band), w))
        # No contrast between the references (a picture without the band).
        self.assertIsNone(latency.read_counter(bytes(w * rows), w))
        self.assertIsNone(latency.read_counter(b"", w))

    def test_counter_survives_a_real_encoding_through_the_live_decoders(self):
        if not shutil.which("ffmpeg"):
            self.skipTest("ffmpeg missing")
        w, h = 320, 240
        rows = latency.band_height(h)
        counters = [7, 8, 9, 0xFFFF, 0]
        frames = []
        for c in counters:
            pic = bytearray(latency.render_band(c, w, h)) + bytes((x * 3 + c) & 0xFF for x in range(w)) * (h - rows)
            frames.append(bytes(pic))
        raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray",
                              "-s", "%dx%d" % (w, h), "-i", "pipe:0", "-c:v", "libx264", "-threads", "1",
                              "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                              "-f", "h264", "pipe:1"],
                             input=b"".join(frames), capture_output=True, check=True).stdout
        units, cur = [], b""
        for nal in annexb_nals(raw):
            cur += b"\x00\x00\x00\x01" + nal
            if nal[0] & 0x1F in (1, 5):   # one slice per picture with one encoder thread
                units.append(cur)
                cur = b""
        backends = ["ffmpeg"] + (["helper"] if latency.find_counter_decoder() else [])
        for backend in backends:
            with self.subTest(backend):
                got = []
                d = latency.LiveDecoder(w, h, lambda c, t: got.append(c), backend=backend)
                for u in units:
                    d.feed(u)
                d.close()
                self.assertEqual(got, counters)


class LatencyReportMatching(unittest.TestCase):
    def test_first_decode_of_each_drawing_against_the_latest_drawing_before_it(self):
        sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench"))
        import latency_report
        ms = 1000000
        # Counter 5 is drawn twice (after a wrap); a picture grabbed twice is decoded twice.
        drawn = [(5, 0), (6, 33 * ms), (7, 66 * ms), (5, 1000 * ms)]
        decoded = [(5, 50 * ms), (5, 80 * ms), (6, 90 * ms), (9, 95 * ms), (5, 1040 * ms), (4, 10 * ms)]
        lat, unmatched, distinct = latency_report.match(drawn, sorted(decoded, key=lambda x: x[1]))
        self.assertEqual(sorted(lat), [40.0, 50.0, 57.0])
        self.assertEqual((unmatched, distinct), (2, 3))
        r = latency_report.report(drawn, sorted(decoded, key=lambda x: x[1]), skip_ms=0)
        self.assertEqual((r["matched"], r["median_ms"]), (3, 50.0))
        self.assertAlmostEqual(r["p95_ms"], 56.3)
        # The start-up second is left out by default.
        self.assertEqual(latency_report.report(drawn, sorted(decoded, key=lambda x: x[1]))["matched"], 1)

    def test_a_drawing_logged_after_its_picture_was_decoded_counts_without_a_latency(self):
        sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench"))
        import latency_report
        ms = 1000000
        # 8 is logged 5 ms after its picture was decoded (the painter got the server's answer late);
        # 9 only two seconds after: another drawing. 5 has a drawing before its decode and one after.
        drawn = [(5, 0), (7, 66 * ms), (8, 105 * ms), (5, 120 * ms), (9, 2100 * ms)]
        decoded = [(5, 50 * ms), (7, 90 * ms), (8, 100 * ms), (8, 130 * ms), (9, 100 * ms)]
        r = latency_report.report(drawn, sorted(decoded, key=lambda x: x[1]), skip_ms=0)
        self.assertEqual((r["distinct_matched"], r["logged_after_decode"], r["unmatched"]), (3, 1, 1))
        self.assertEqual((r["matched"], r["min_ms"], r["max_ms"]), (2, 24.0, 50.0))

    def test_a_log_read_while_written_gives_its_complete_lines_only(self):
        sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench"))
        import latency_report
        # The writer is half-way through "12 1000000300": a reader must not take "12 10" for a drawing.
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
            f.write("10 1000000100\n11 1000000200\n12 10")
        self.addCleanup(os.unlink, f.name)
        self.assertEqual(latency_report.read_log(f.name), [(10, 1000000100), (11, 1000000200)])


if __name__ == "__main__":
    unittest.main()
