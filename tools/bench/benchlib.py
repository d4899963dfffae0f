"""Helpers shared by the bench scripts: a private Xvfb, the painter, CPU time of a process."""

import os
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "receiver"))

from corvex_receiver import latency  # noqa: E402,F401  (re-exported for the scripts)


def build_tool(name):
    """Path of a tool built under build/tools/bench, or None."""
    p = os.path.join(ROOT, "build", "tools", "bench", name)
    return p if os.access(p, os.X_OK) else None


class Xvfb:
    """An Xvfb server on a display number it picks itself (-displayfd), stopped by its pid."""

    def __init__(self, width, height):
        r, w = os.pipe()
        self.log = open(os.devnull, "wb")
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (width, height),
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                                     stdout=self.log, stderr=self.log)
        os.close(w)
        data = b""
        deadline = time.monotonic() + 20
        while not data.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(r, 64)
            if not chunk:
                break
            data += chunk
        os.close(r)
        if not data.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + data.decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_painter(display, log_path, fps=30, seconds=0, painter=None):
    painter = painter or build_tool("counter_painter")
    if not painter:
        raise RuntimeError("counter_painter is not built (cmake --build build --target counter_painter)")
    args = [painter, "--display", display, "--log", log_path, "--fps", str(fps)]
    if seconds:
        args += ["--seconds", str(seconds)]
    return subprocess.Popen(args)


def proc_cpu_seconds(pid):
    """User + system CPU seconds so far of a running process (from /proc), or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks
    except (OSError, IndexError, ValueError):
        return None
