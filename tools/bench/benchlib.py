"""Helpers shared by the bench scripts and the demo: a private Xvfb, the
painter, CPU time of a process, the reference receiver with line commands, a
private PulseAudio with the loopback sink playing a tone, and one cast by
kx_cast_demo."""

import json
import math
import os
import queue
import signal
import struct
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "receiver"))

from corvex_receiver import latency  # noqa: E402,F401  (re-exported for the scripts)


DEMO = os.path.join(ROOT, "build", "tools", "demo", "kx_cast_demo")
ADDON = os.environ.get("KX_ADDON_BEAM_RELAY") or os.path.join(ROOT, "build", "addons", "beam_relay.node")
CAST_JS = os.path.join(ROOT, "tools", "demo", "cast_demo.js")
# The six-digit cast-code rule names ports 50000 to 50050 on this machine's
# own network (here the loopback, 127.0.0.x).
CODE_PORTS = range(50000, 50051)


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


def cpu_of(pids):
    """{name: CPU seconds so far} of the named running processes ({name: pid})."""
    return {name: proc_cpu_seconds(pid) for name, pid in (pids or {}).items()}


def cpu_since(pids, before):
    """{name + "_cpu_seconds": CPU seconds since before} of the named processes."""
    out = {}
    for name, now in cpu_of(pids).items():
        if now is not None and before.get(name) is not None:
            out[name + "_cpu_seconds"] = round(now - before[name], 3)
    return out


def load_average():
    """The machine's load averages over 1, 5 and 15 minutes (/proc/loadavg)."""
    try:
        with open("/proc/loadavg") as f:
            return [float(v) for v in f.read().split()[:3]]
    except (OSError, ValueError):
        return None


def thread_cpu_seconds(pid):
    """{thread id: (name, user + system CPU seconds)} of a running process's threads (from /proc)."""
    out = {}
    ticks = os.sysconf("SC_CLK_TCK")
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text.rsplit(")", 1)[1].split()
            out[int(tid)] = (name, (int(fields[11]) + int(fields[12])) / ticks)
        except (OSError, ValueError, IndexError):
            pass
    return out


class PeakRss:
    """Peak resident set size of a running process in MB, from VmHWM in
    /proc, sampled until it ends. (wait4's ru_maxrss would count the forking
    Python process's own size from before the exec.)"""

    def __init__(self, pid, interval=0.25):
        self.pid, self.mb = pid, None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(interval,), daemon=True)
        self.thread.start()

    def _read(self):
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.mb = round(int(line.split()[1]) / 1024, 1)
        except (OSError, ValueError):
            pass

    def _run(self, interval):
        while not self.done.wait(interval):
            self._read()

    def stop(self):
        """Call before reaping the process (its /proc entry goes with it)."""
        self._read()
        self.done.set()
        self.thread.join()
        return self.mb


def first_logged_ns(path):
    """monotonic_ns of a latency log's first line, or None."""
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    return int(parts[1])
    except (OSError, ValueError):
        pass
    return None


def cast_measured(port, seconds, audio_model, env, log_path=None, watch=None):
    """Runs kx_cast_demo and measures it whole: CPU of the whole process and of
    the cast window (user + system), peak RSS, CPU per thread over the cast
    (sampled when the cast starts and at its last tick), and when it started
    (monotonic_ns, for the time to the first decoded picture). watch names
    other processes ({name: pid}, e.g. the X server) whose CPU over the same
    life is given as name_cpu_seconds."""
    watched = cpu_of(watch)
    started_ns = time.monotonic_ns()
    proc = subprocess.Popen([DEMO, "--port", str(port), "--seconds", str(seconds), "--audio-model", str(audio_model)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    err = []
    threading.Thread(target=lambda: err.append(proc.stderr.read()), daemon=True).start()
    rss = PeakRss(proc.pid)
    result = {"started_ns": started_ns}
    first = last = None
    out = []
    for line in proc.stdout:
        out.append(line)
        if not line.startswith("{"):
            continue
        try:
            ev = json.loads(line)
        except ValueError:
            continue
        kind = ev.get("event")
        if kind == "mirroring":
            first = thread_cpu_seconds(proc.pid)
        elif kind == "tick":
            last = thread_cpu_seconds(proc.pid)
        elif kind == "cast":
            result.update(cast_cpu_seconds=ev["cpu_seconds"], cast_wall_seconds=ev["wall_seconds"])
    # The process has closed its output; it is reaped only after the last look at its peak size.
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    result.update(cpu_since(watch, watched))
    peak = rss.stop()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    result.update(status=proc.returncode, process_wall_seconds=(time.monotonic_ns() - started_ns) / 1e9,
                  process_cpu_seconds=usage.ru_utime + usage.ru_stime, peak_rss_mb=peak)
    if first is not None and last is not None:
        per_name = {}
        for tid, (name, cpu) in last.items():
            per_name[name] = per_name.get(name, 0.0) + cpu - first.get(tid, (name, 0.0))[1]
        result["thread_cpu_seconds"] = {k: round(v, 3) for k, v in sorted(per_name.items(), key=lambda kv: -kv[1])}
    if log_path:
        with open(log_path, "w") as f:
            f.write("".join(out) + "".join(err))
    if proc.returncode != 0:
        result["output"] = ("".join(out) + "".join(err))[-2000:]
    return result


class Receiver:
    """The reference receiver with a pipe on its standard input for line commands.

    A thread reads its events as they come (so its output never backs up),
    copying every line to log_path when given."""

    def __init__(self, out_dir, latency_log=None, env=None, log_path=None, port=0, extra_args=()):
        args = [sys.executable, "-m", "corvex_receiver", "--port", str(port), "--exit-with-stdin",
                "--stream-out", out_dir]
        if latency_log:
            args += ["--latency-log", latency_log]
        args += list(extra_args)
        self.proc = subprocess.Popen(args, cwd=os.path.join(ROOT, "tools", "receiver"), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.events = queue.Queue()
        self.log = open(log_path, "w") if log_path else None
        threading.Thread(target=self._read, daemon=True).start()
        self.port = None
        ev = self._next("listening", 20)
        if not ev:
            self.stop()
            raise RuntimeError("the receiver did not start")
        self.port = ev["port"]

    def _read(self):
        for line in self.proc.stdout:
            if self.log:
                self.log.write(line)
                self.log.flush()
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass
        self.events.put(None)

    def _next(self, name, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                ev = self.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if ev is None:
                return None
            if ev.get("event") == name:
                return ev

    @classmethod
    def on_code_port(cls, out_dir, **kw):
        """A receiver on a port the six-digit cast code can name (the first free one, from a random start)."""
        ports = list(CODE_PORTS)
        start = int.from_bytes(os.urandom(1), "big") % len(ports)
        last = None
        for port in ports[start:] + ports[:start]:
            try:
                return cls(out_dir, port=port, **kw)
            except RuntimeError as e:
                last = e
        raise RuntimeError("no free port in 50000-50050 for the receiver (%s)" % last)

    def report(self, timeout=120):
        """Decodes what arrived (the receiver's report command) and returns its report."""
        self.proc.stdin.write("report\n")
        self.proc.stdin.flush()
        return self._next("stream_report", timeout) or {}

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def cast(port, seconds, audio_model, env, log_path=None):
    """Runs kx_cast_demo; returns its "cast" event (CPU and wall seconds of the cast itself)."""
    out = subprocess.run([DEMO, "--port", str(port), "--seconds", str(seconds), "--audio-model", str(audio_model)],
                         capture_output=True, text=True, env=env, timeout=seconds + 120)
    if log_path:
        with open(log_path, "w") as f:
            f.write(out.stdout + out.stderr)
    result = {"status": out.returncode}
    for line in out.stdout.splitlines():
        if line.startswith("{"):
            ev = json.loads(line)
            if ev.get("event") == "cast":
                result.update(cpu_seconds=ev["cpu_seconds"], wall_seconds=ev["wall_seconds"])
    if out.returncode != 0:
        result["output"] = out.stdout[-2000:] + out.stderr[-2000:]
    return result


def six_digit_code(port, host_part=1):
    """The six-digit cast code of 127.0.0.<host_part>:<port> (this machine's address on the loopback)."""
    return "%06d" % (host_part + 256 * (port - CODE_PORTS[0]))


def private_settings(work):
    """A private settings and home folder in which the framework's "en0" is
    the loopback, so cast codes name 127.0.0.x; returns the environment to add."""
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, "KXDeskbeam"), exist_ok=True)
    with open(os.path.join(home, "KXDeskbeam", "com.quandel.KXDeskbeamWork.plist"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                "<key>interfaceName.en0</key><string>lo</string></dict></plist>\n")
    return {"HOME": home, "XDG_CONFIG_HOME": home}


def cast_js(code, seconds, env, log_path=None, audio_model=None, rule=2, on_event=None):
    """A cast through JavaScript (tools/demo/cast_demo.js requiring beam_relay.node);
    returns its status, the cast's CPU and wall seconds, the seconds from the
    start call to its completion, the start call's monotonic time and the
    count of each event. on_event(event) sees every event as it arrives."""
    args = ["node", CAST_JS, "--addon", ADDON, "--code", code, "--rule", str(rule), "--seconds", str(seconds)]
    if audio_model is not None:
        args += ["--audio-model", str(audio_model)]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    errors = []
    reader = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
    reader.start()
    lines = []
    result = {"events": {}}
    # A driver that hangs without a word is ended all the same.
    watchdog = threading.Timer(seconds + 120, proc.kill)
    watchdog.start()
    for line in proc.stdout:
        lines.append(line)
        # The framework prints a few lines of its own on standard output.
        start = line.find('{"event"')
        if start < 0:
            continue
        try:
            ev = json.loads(line[start:])
        except ValueError:
            continue
        name = ev.get("event")
        result["events"][name] = result["events"].get(name, 0) + 1
        if on_event:
            on_event(ev)
        if name == "cast":
            result.update(cpu_seconds=ev["cpu_seconds"], wall_seconds=ev["wall_seconds"])
        elif name == "started":
            result.update(start_ok=ev["ok"], start_error=ev["error"], start_seconds=ev["seconds"],
                          call_monotonic_ns=int(ev["call_monotonic_ns"]))
        elif name == "stopped":
            result.update(stop_ok=ev["ok"], stop_error=ev["error"])
        elif name == "summary":
            result.update(state=ev["state"], process_cpu_seconds=ev["cpu_seconds"])
    proc.wait()
    watchdog.cancel()
    reader.join(timeout=10)
    stdout, stderr = "".join(lines), "".join(errors)
    if log_path:
        with open(log_path, "w") as f:
            f.write(stdout + stderr)
    result["status"] = proc.returncode
    if proc.returncode != 0:
        result["output"] = stdout[-2000:] + stderr[-2000:]
    return result


class Pulse:
    """A private PulseAudio daemon with the loopback sink (or the given server),
    playing a tone on the default output."""

    def __init__(self, work, seconds, server=None):
        root = os.path.join(work, "pulse")
        os.makedirs(root, exist_ok=True)
        self.tone = os.path.join(root, "tone.raw")
        n = 44100 * int(seconds + 10)
        with open(self.tone, "wb") as f:
            f.write(b"".join(struct.pack("<hh", v, v) for v in
                             (int(8000 * math.sin(2 * math.pi * 440 * i / 44100)) for i in range(n))))
        self.player = None
        self.daemon = None
        if server:
            self.server = server
            return
        os.makedirs(os.path.join(root, "home"), exist_ok=True)
        os.makedirs(os.path.join(root, "runtime"), mode=0o700, exist_ok=True)
        sock = os.path.join(root, "native")
        with open(os.path.join(root, "min.pa"), "w") as f:
            f.write("load-module module-native-protocol-unix socket=%s auth-anonymous=1\n" % sock)
            f.write("load-module module-null-sink sink_name=speakers "
                    "sink_properties=\"device.description='Built-in Output'\"\n")
            f.write("load-module module-null-sink sink_name=kx_cast_audio "
                    "sink_properties=\"device.description='Cast Audio'\"\n")
            f.write("set-default-sink speakers\n")
        env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_RUNTIME_DIR=os.path.join(root, "runtime"),
                   XDG_CONFIG_HOME=os.path.join(root, "home"), PULSE_STATE_PATH=os.path.join(root, "state"))
        self.daemon = subprocess.Popen(["pulseaudio", "-n", "-F", os.path.join(root, "min.pa"),
                                        "--exit-idle-time=-1", "--daemonize=no", "--use-pid-file=no",
                                        "--disable-shm=yes", "--log-target=stderr"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(sock):
                break
            time.sleep(0.1)
        self.server = "unix:" + sock

    def play(self, delay=1.5):
        """Plays the tone on the default output after delay seconds (by then
        the cast has switched the default output to the loopback sink)."""
        self.stopped = threading.Event()

        def start():
            if not self.stopped.wait(delay):
                self.player = subprocess.Popen(["pacat", "--server=" + self.server, "--format=s16le",
                                                "--rate=44100", "--channels=2", "--playback", self.tone],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        self.starter = threading.Thread(target=start, daemon=True)
        self.starter.start()

    def stop(self):
        if getattr(self, "starter", None):
            self.stopped.set()
            self.starter.join()
        for p in (self.player, self.daemon):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
