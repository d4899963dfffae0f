"""Picture-counter read-back for latency measurements.

The bench painter (tools/bench/counter_painter.cpp) draws a counter along the
top of the screen that survives H.264 at a modest bit rate; this module reads
it back from decoded pictures. Layout, for a screen of W x H pixels:

  band height  B = max(16, H // 12)            (90 at 1080, 60 at 720)
  cell width   C = W // 22                     (87 at 1920)
  22 cells, cell i covering x in [i*C, (i+1)*C), y in [0, B):
    cell 0          white   (reference)
    cell 1          black   (reference)
    cells 2..17     counter bits 15..0, white = 1
    cells 18..21    check nibble bits 3..0: XOR of the counter's four nibbles, XOR 0xA

The reader averages the central half of each cell (in both directions) and
thresholds at the middle of the two references; a picture whose references
are too close or whose check nibble does not match reads as None.

LiveDecoder decodes pictures as they arrive and hands every decoded
picture's counter with time.monotonic_ns() (CLOCK_MONOTONIC, the painter's
clock) to a callback: through tools/bench/counter_decoder when it is built
(no added delay), else through the ffmpeg program (one thread, low-delay
flags, little probing, an access unit delimiter after every picture so its
parser ends the picture at once; it still holds one picture back).
"""

import os
import struct
import subprocess
import threading
import time

CELLS = 22
BITS = 16
CHECK_BITS = 4
MIN_CONTRAST = 96
AUD = b"\x00\x00\x00\x01\x09\xf0"


def band_height(height):
    return max(16, height // 12)


def cell_width(width):
    return width // CELLS


def check_nibble(counter):
    c = counter & 0xFFFF
    return (c ^ (c >> 4) ^ (c >> 8) ^ (c >> 12) ^ 0xA) & 0xF


def cell_values(counter):
    """The 22 cells (True = white) that encode this counter."""
    c = counter & 0xFFFF
    bits = [True, False]
    bits += [bool(c >> (BITS - 1 - i) & 1) for i in range(BITS)]
    k = check_nibble(c)
    bits += [bool(k >> (CHECK_BITS - 1 - i) & 1) for i in range(CHECK_BITS)]
    return bits


def render_band(counter, width, height):
    """The band as gray bytes (width x band_height), for tests."""
    b, cw = band_height(height), cell_width(width)
    row = bytearray(width)
    for i, white in enumerate(cell_values(counter)):
        if white:
            row[i * cw:(i + 1) * cw] = b"\xff" * cw
    return bytes(row) * b


def read_counter(gray, width, rows=None):
    """The counter in a gray picture (bytes, rows of `width`), or None.

    Only the band is looked at, so `gray` may be the band alone.
    """
    cw = cell_width(width)
    b = rows if rows is not None else band_height(len(gray) // width)
    if cw < 4 or b < 4 or len(gray) < width * b:
        return None
    y0, y1 = b // 4, b - b // 4
    x_in0, x_in1 = cw // 4, cw - cw // 4
    step_y = max(1, (y1 - y0) // 8)
    step_x = max(1, (x_in1 - x_in0) // 8)
    means = []
    for i in range(CELLS):
        total = n = 0
        x0 = i * cw
        for y in range(y0, y1, step_y):
            line = gray[y * width + x0 + x_in0:y * width + x0 + x_in1:step_x]
            total += sum(line)
            n += len(line)
        means.append(total / n if n else 0)
    white, black = means[0], means[1]
    if white - black < MIN_CONTRAST:
        return None
    mid = (white + black) / 2
    bits = [m > mid for m in means]
    value = 0
    for bit in bits[2:2 + BITS]:
        value = value << 1 | bit
    check = 0
    for bit in bits[2 + BITS:]:
        check = check << 1 | bit
    return value if check == check_nibble(value) else None


class LatencyLog:
    """Appends "counter monotonic_ns" lines (one per readable picture) to a file, shared by streams."""

    def __init__(self, path):
        self.path = path
        self.f = open(path, "a", buffering=1)
        self.lock = threading.Lock()
        self.pictures = 0
        self.unreadable = 0

    def picture(self, counter, t_ns):
        with self.lock:
            self.pictures += 1
            if counter is None:
                self.unreadable += 1
                return
            self.f.write("%d %d\n" % (counter, t_ns))

    def close(self):
        with self.lock:
            self.f.close()


# One thread (no frame-threading delay), no reordering, almost no probing;
# on the way out no frame-rate conversion (it would hold a picture back to
# learn its duration) and a flush after every picture.
DECODER_INPUT_OPTIONS = ["-threads", "1", "-flags", "low_delay", "-probesize", "32"]
DECODER_OUTPUT_OPTIONS = ["-fps_mode", "passthrough", "-flush_packets", "1"]


def find_counter_decoder():
    """The bench's counter_decoder (KX_COUNTER_DECODER, else the tree's build folder), or None."""
    path = os.environ.get("KX_COUNTER_DECODER")
    if not path:
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
        path = os.path.join(root, "build", "tools", "bench", "counter_decoder")
    return path if os.path.isfile(path) and os.access(path, os.X_OK) else None


class LiveDecoder:
    """One decoder process fed as pictures arrive; calls on_picture(counter, t_ns) per decoded picture.

    backend "helper" is tools/bench/counter_decoder (libavcodec fed one access
    unit at a time: a picture comes out as soon as its unit is in); "ffmpeg"
    is the ffmpeg program, whose decoding path holds one picture back until
    the next arrives (it adds one sender picture interval); "auto" takes the
    helper when it is built.
    """

    def __init__(self, width, height, on_picture, backend="auto", ffmpeg="ffmpeg"):
        self.width, self.height = int(width), int(height)
        self.rows = band_height(self.height)
        self.on_picture = on_picture
        self.decoded = 0
        self.pending = b""
        helper = find_counter_decoder() if backend in ("auto", "helper") else None
        if backend == "helper" and not helper:
            raise RuntimeError("counter_decoder is not built (cmake --build build --target counter_decoder)")
        self.backend = "helper" if helper else "ffmpeg"
        if helper:
            cmd = [helper]
        else:
            cmd = [ffmpeg, "-nostdin", "-v", "error"] + DECODER_INPUT_OPTIONS + [
                "-f", "h264", "-i", "pipe:0", "-map", "0:v",
                "-vf", "crop=%d:%d:0:0" % (self.width, self.rows)] + DECODER_OUTPUT_OPTIONS + [
                "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.reader = threading.Thread(target=self._read_helper if helper else self._read_ffmpeg, daemon=True)
        self.reader.start()

    def feed(self, annexb, end_of_picture=True):
        """Annex-B bytes; end_of_picture says a whole access unit is in (parameter sets are kept for the next)."""
        try:
            if self.backend == "helper":
                if not end_of_picture:
                    self.pending += annexb
                    return
                unit, self.pending = self.pending + annexb, b""
                self.proc.stdin.write(struct.pack(">I", len(unit)) + unit)
            else:
                self.proc.stdin.write(annexb + AUD if end_of_picture else annexb)
        except (BrokenPipeError, ValueError, OSError):
            pass

    @staticmethod
    def _read_exactly(out, size):
        buf = bytearray()
        while len(buf) < size:
            chunk = out.read(size - len(buf))
            if not chunk:
                return None
            buf += chunk
        return bytes(buf)

    def _read_ffmpeg(self):
        size = self.width * self.rows
        while True:
            buf = self._read_exactly(self.proc.stdout, size)
            if buf is None:
                return
            self._picture(buf, self.width, self.rows)

    def _read_helper(self):
        while True:
            head = self._read_exactly(self.proc.stdout, 8)
            if head is None:
                return
            w, h = struct.unpack("<II", head)
            rows = band_height(h)
            buf = self._read_exactly(self.proc.stdout, w * rows)
            if buf is None:
                return
            self._picture(buf, w, rows)

    def _picture(self, band, width, rows):
        t = time.monotonic_ns()
        self.decoded += 1
        self.on_picture(read_counter(band, width, rows), t)

    def close(self, timeout=10):
        if self.backend == "helper" and self.pending:
            self.feed(b"")
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=timeout)
