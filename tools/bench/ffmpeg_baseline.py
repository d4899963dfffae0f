#!/usr/bin/python3
"""CPU cost of ffmpeg capturing an X display and encoding it like our encoder.

  ffmpeg_baseline.py --xvfb 1920x1080 --seconds 20          (private Xvfb + the counter painter)
  ffmpeg_baseline.py --display :5 --size 1920x1080 --seconds 20 [--no-painter]
  ffmpeg_baseline.py --xvfb 1280x720 --seconds 10 --selftest  (also read the counter back)

ffmpeg grabs the display (x11grab, 30 pictures a second), encodes video only
with libx264 set up as KXX264Encoder sets up x264 (ultrafast + zerolatency,
CABAC, one thread, level 3.0, key frame every 30 s, CRF 10 capped at 30, VBV
rate and buffer 1.2 x the stream setting, rate tolerance 1.0, deblocking
0:0, headers before every key frame, high422 profile rules on 4:2:0 input)
and writes FLV into a loopback TCP sink. The figures are ffmpeg's own CPU
time (user + system over its whole life, from wait4) per encoded picture
and its peak RSS. With --selftest the sink also decodes every picture the
moment its FLV tag is complete (FLV carries each picture's length, so none
waits for the next), reads the painter's counter back and prints the
latency report through the same counter read-back as the receiver's.
"""

import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import latency_report  # noqa: E402
from benchlib import latency  # noqa: E402


def x264_options(fps=30, out_stream=3):
    """ffmpeg options for libx264 matching KXX264Encoder::makeParameters."""
    vbv = int(out_stream * 1048576.0 * 1.2 / 1000.0)
    params = ":".join([
        "level=3.0", "cabac=1", "threads=1", "keyint=%d" % (fps * 30), "crf=10", "crf-max=30",
        "vbv-maxrate=%d" % vbv, "vbv-bufsize=%d" % vbv, "ratetol=1.0", "deblock=0,0", "repeat-headers=1",
    ])
    return ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "high422",
            "-pix_fmt", "yuv420p", "-threads", "1", "-x264-params", params]


class FlvVideoReader:
    """Reads ffmpeg's FLV output as it arrives and hands over each picture as an
    Annex-B access unit the moment its tag is complete. FLV gives every
    picture a length up front, so no picture waits for the next one to be
    known complete (a raw H.264 byte stream would hold each one back)."""

    def __init__(self, on_unit):
        self.buf = bytearray()
        self.on_unit = on_unit
        self.header_done = False
        self.length_size = 4
        self.parameter_sets = b""
        self.pictures = 0

    def feed(self, data):
        self.buf += data
        if not self.header_done:
            if len(self.buf) < 13:
                return
            if self.buf[:3] != b"FLV":
                raise ValueError("not an FLV stream")
            skip = struct.unpack(">I", self.buf[5:9])[0] + 4
            if len(self.buf) < skip:
                return
            del self.buf[:skip]
            self.header_done = True
        while len(self.buf) >= 11:
            kind = self.buf[0]
            size = struct.unpack(">I", b"\0" + bytes(self.buf[1:4]))[0]
            if len(self.buf) < 11 + size + 4:
                return
            body = bytes(self.buf[11:11 + size])
            del self.buf[:11 + size + 4]
            if kind == 9 and len(body) >= 5 and body[0] & 0x0F == 7:
                self._video(body[1], body[5:])

    def _video(self, packet_type, payload):
        if packet_type == 0:  # AVCDecoderConfigurationRecord
            self.length_size = (payload[4] & 3) + 1
            out, pos = bytearray(), 5
            for _ in range(2):  # sequence then picture parameter sets
                count = payload[pos] & (0x1F if not out else 0xFF)
                pos += 1
                for _ in range(count):
                    n = struct.unpack(">H", payload[pos:pos + 2])[0]
                    out += b"\0\0\0\1" + payload[pos + 2:pos + 2 + n]
                    pos += 2 + n
            self.parameter_sets = bytes(out)
        elif packet_type == 1:
            unit, pos, n = bytearray(self.parameter_sets), 0, self.length_size
            self.parameter_sets = b""
            while pos + n <= len(payload):
                size = int.from_bytes(payload[pos:pos + n], "big")
                unit += b"\0\0\0\1" + payload[pos + n:pos + n + size]
                pos += n + size
            self.pictures += 1
            self.on_unit(bytes(unit))


def run(display, size, seconds, fps=30, out_stream=3, selftest=False, decoded_log=None, encode_size=None,
        watch=None):
    """ffmpeg's whole life measured: CPU (user + system) and peak RSS from
    wait4, pictures encoded, and with selftest the decoded pictures' counters
    (distinct pictures, latency, time to the first decoded picture). The
    encoded size is the screen's unless encode_size asks for a scaled one.
    watch names other processes ({name: pid}, e.g. the X server) whose CPU
    over ffmpeg's life is given as name_cpu_seconds."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    w, h = size
    ew, eh = encode_size or size
    stats = {"bytes": 0}
    decoder = None
    log = None
    if selftest:
        log = latency.LatencyLog(decoded_log)
        decoder = latency.LiveDecoder(ew, eh, log.picture)
    reader = FlvVideoReader(decoder.feed if decoder else (lambda u: None))

    def sink():
        conn, _ = listener.accept()
        with conn:
            while True:
                data = conn.recv(1 << 20)
                if not data:
                    break
                stats["bytes"] += len(data)
                reader.feed(data)

    t = threading.Thread(target=sink, daemon=True)
    t.start()
    progress = tempfile.NamedTemporaryFile(prefix="ffmpeg-progress-", delete=False)
    progress.close()
    scale = ["-vf", "scale=%d:%d:flags=bilinear" % (ew, eh)] if (ew, eh) != (w, h) else []
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-framerate", str(fps),
           "-video_size", "%dx%d" % (w, h), "-i", display, "-an"] + scale + x264_options(fps, out_stream) + [
           "-t", str(seconds), "-progress", progress.name, "-flush_packets", "1",
           "-f", "flv", "tcp://127.0.0.1:%d" % port]
    watched = benchlib.cpu_of(watch)
    started_ns = time.monotonic_ns()
    proc = subprocess.Popen(cmd)
    rss = benchlib.PeakRss(proc.pid)
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)  # ended, not yet reaped
    watched = benchlib.cpu_since(watch, watched)
    peak = rss.stop()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    status = proc.returncode
    wall = (time.monotonic_ns() - started_ns) / 1e9
    t.join(timeout=30)
    listener.close()
    frames = None
    with open(progress.name) as f:
        for line in f:
            if line.startswith("frame="):
                frames = int(line.split("=", 1)[1])
    os.unlink(progress.name)
    if decoder:
        decoder.close()
        log.close()
    cpu = usage.ru_utime + usage.ru_stime
    pictures = frames or reader.pictures
    first = benchlib.first_logged_ns(decoded_log) if selftest else None
    return dict({
        "status": status,
        "size": "%dx%d" % (w, h),
        "encoded_size": "%dx%d" % (ew, eh),
        "seconds": round(wall, 2),
        "started_ns": started_ns,
        "pictures": pictures,
        "pictures_in_stream": reader.pictures,
        "fps": round(pictures / wall, 2) if wall else None,
        "bytes": stats["bytes"],
        "kbit_per_s": round(stats["bytes"] * 8 / 1000 / wall, 1) if wall else None,
        "cpu_user_s": round(usage.ru_utime, 3),
        "cpu_sys_s": round(usage.ru_stime, 3),
        "process_cpu_seconds": round(cpu, 3),
        "process_wall_seconds": round(wall, 3),
        "peak_rss_mb": peak,
        "first_decoded_ms": round((first - started_ns) / 1e6, 1) if first else None,
        "cpu_ms_per_picture": round(cpu * 1000 / pictures, 2) if pictures else None,
        "cpu_percent_of_one_core": round(cpu * 100 / wall, 1) if wall else None,
        "decoder": decoder.backend if decoder else None,
    }, **watched)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--xvfb", metavar="WxH", help="start a private Xvfb of this size (and the painter)")
    where.add_argument("--display", help="capture this display (give --size)")
    p.add_argument("--size", metavar="WxH", help="capture size with --display")
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--fps", type=int, default=30)
    p.add_argument("--out-stream", type=int, default=3, help="the recorder's stream setting (Mbit/s), default 3")
    p.add_argument("--no-painter", action="store_true", help="capture whatever the display shows")
    p.add_argument("--selftest", action="store_true", help="decode the stream, read the counter back, report latency")
    p.add_argument("--keep", metavar="DIR", help="keep the drawn/decoded logs here")
    p.add_argument("--json", action="store_true")
    a = p.parse_args(argv)
    size_text = a.xvfb or a.size
    if not size_text:
        p.error("--display needs --size")
    w, h = (int(v) for v in size_text.lower().split("x"))
    work = a.keep or tempfile.mkdtemp(prefix="ffmpeg-baseline-")
    os.makedirs(work, exist_ok=True)
    drawn_log = os.path.join(work, "drawn.log")
    decoded_log = os.path.join(work, "decoded.log")
    open(decoded_log, "w").close()
    xvfb = benchlib.Xvfb(w, h) if a.xvfb else None
    painter = None
    try:
        display = xvfb.display if xvfb else a.display
        if not a.no_painter:
            painter = benchlib.start_painter(display, drawn_log, a.fps)
            time.sleep(0.5)
        painter_cpu0 = benchlib.proc_cpu_seconds(painter.pid) if painter else None
        xvfb_cpu0 = benchlib.proc_cpu_seconds(xvfb.proc.pid) if xvfb else None
        r = run(display, (w, h), a.seconds, a.fps, a.out_stream, a.selftest, decoded_log)
        if painter:
            r["painter_cpu_s"] = round(benchlib.proc_cpu_seconds(painter.pid) - painter_cpu0, 3)
        if xvfb:
            r["xserver_cpu_s"] = round(benchlib.proc_cpu_seconds(xvfb.proc.pid) - xvfb_cpu0, 3)
    finally:
        if painter:
            painter.terminate()
            painter.wait()
        if xvfb:
            xvfb.stop()
    if a.selftest and painter:
        r["latency"] = latency_report.report(latency_report.read_log(drawn_log),
                                             latency_report.read_log(decoded_log))
        with open(decoded_log) as f:
            r["latency"]["decoded_lines"] = sum(1 for _ in f)
    if a.json:
        print(json.dumps(r))
    else:
        for k, v in r.items():
            print("%-26s %s" % (k, v))
    if a.keep:
        print("logs in", work)
    else:
        for f in (drawn_log, decoded_log):
            if os.path.exists(f):
                os.unlink(f)
        os.rmdir(work)
    return 0 if r["status"] == 0 and r["pictures"] else 1


if __name__ == "__main__":
    sys.exit(main())
