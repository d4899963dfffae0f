"""The counter painter's log is read while the painter runs (the whole-path
benchmark matches decoded pictures against it round after round), so every
drawing's line must be in the file as soon as the picture is drawn.

Usage: test_counter_painter.py PATH_TO_COUNTER_PAINTER
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PAINTER = None
DEADLINE = 5.0  # seconds; reached only when lines are held back


class Xvfb:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "320x240x24", "-nolisten", "tcp",
                                      "-noreset"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        data = b""
        while not data.endswith(b"\n"):
            chunk = os.read(r, 64)
            if not chunk:
                break
            data += chunk
        os.close(r)
        if not data.strip():
            self.stop()
            raise unittest.SkipTest("Xvfb cannot run here")
        self.display = ":" + data.decode().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def complete_lines(path):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:  # the painter has not opened it yet
        return []
    return text[:text.rfind("\n") + 1].splitlines()


class CounterPainterLog(unittest.TestCase):
    def setUp(self):
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)
        self.dir = tempfile.mkdtemp(prefix="counter-painter-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_each_drawing_is_in_the_log_while_the_painter_runs_and_none_is_lost_at_its_end(self):
        log = os.path.join(self.dir, "drawn.log")
        # 20 pictures a second: a 4 KB buffer would hold the first ten seconds back.
        painter = subprocess.Popen([PAINTER, "--display", self.xvfb.display, "--log", log, "--fps", "20"],
                                   stderr=subprocess.PIPE, text=True)
        try:
            lines = []
            deadline = time.monotonic() + DEADLINE
            while len(lines) < 5 and time.monotonic() < deadline:
                time.sleep(0.05)
                lines = complete_lines(log)
            self.assertGreaterEqual(len(lines), 5, "drawings are held back from the log")
            counters = [int(line.split()[0]) for line in lines]
            self.assertEqual(counters, list(range(len(counters))))
            for line in lines:
                self.assertRegex(line, r"^\d+ \d+$")
        finally:
            painter.send_signal(signal.SIGTERM)
            _, err = painter.communicate(timeout=30)
        drawn = int(re.search(r"(\d+) pictures drawn", err).group(1))
        self.assertEqual(len(complete_lines(log)), drawn)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PAINTER = sys.argv.pop(1)
    unittest.main()
