#!/usr/bin/env python3
"""Whole-path benchmark of a cast: screen -> recorder -> x264 -> Corvex packets
(key frames encrypted) -> loopback -> reference receiver, at 1920x1080 and 30
pictures per second.

  tools/bench/cast_bench.py [--seconds 20] [--size 1920x1080] [--json] [--keep DIR]

Runs, one after the other on the same private Xvfb screen with the counter
painter's moving content:
  1. our cast, video only (kx_cast_demo --audio-model 1): the receiver decodes
     each picture as it arrives and reads the painter's counter back, giving
     the latency from drawing to decoded picture (median, 95th percentile);
     the sender's CPU time per picture sent;
  2. ffmpeg -f x11grab -> libx264 with our x264 parameters -> a loopback TCP
     socket (tools/bench/ffmpeg_baseline.py): ffmpeg's CPU time per picture;
  3. our cast with sound (a private PulseAudio daemon, the loopback sink
     "Cast Audio" playing a tone): the extra CPU time of the sound path per
     second, reported apart from the video figure.
"""

import argparse
import json
import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import ffmpeg_baseline  # noqa: E402
import latency_report  # noqa: E402

ROOT = benchlib.ROOT
DEMO = os.path.join(ROOT, "build", "tools", "demo", "kx_cast_demo")


class Receiver:
    """The reference receiver with a pipe on its standard input for line commands."""

    def __init__(self, out_dir, latency_log=None, env=None):
        args = [sys.executable, "-m", "corvex_receiver", "--port", "0", "--exit-with-stdin", "--stream-out", out_dir]
        if latency_log:
            args += ["--latency-log", latency_log]
        self.proc = subprocess.Popen(args, cwd=os.path.join(ROOT, "tools", "receiver"), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.port = None
        for line in self.proc.stdout:
            ev = json.loads(line)
            if ev.get("event") == "listening":
                self.port = ev["port"]
                break
        if not self.port:
            raise RuntimeError("the receiver did not start")

    def report(self):
        self.proc.stdin.write("report\n")
        self.proc.stdin.flush()
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if ev.get("event") == "stream_report":
                return ev
        return {}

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


def cast(port, seconds, audio_model, env):
    """Runs kx_cast_demo; returns its "cast" event (CPU and wall seconds of the cast itself)."""
    out = subprocess.run([DEMO, "--port", str(port), "--seconds", str(seconds), "--audio-model", str(audio_model)],
                         capture_output=True, text=True, env=env, timeout=seconds + 120)
    result = {"status": out.returncode}
    for line in out.stdout.splitlines():
        if line.startswith("{"):
            ev = json.loads(line)
            if ev.get("event") == "cast":
                result.update(cpu_seconds=ev["cpu_seconds"], wall_seconds=ev["wall_seconds"])
    if out.returncode != 0:
        result["output"] = out.stdout[-2000:] + out.stderr[-2000:]
    return result


class Pulse:
    """A private PulseAudio daemon with the loopback sink, playing a tone on the default output."""

    def __init__(self, work, seconds):
        root = os.path.join(work, "pulse")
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
        tone = os.path.join(root, "tone.raw")
        n = 44100 * int(seconds + 10)
        with open(tone, "wb") as f:
            f.write(b"".join(struct.pack("<hh", v, v) for v in
                             (int(8000 * math.sin(2 * math.pi * 440 * i / 44100)) for i in range(n))))
        self.tone = tone
        self.player = None

    def play(self):
        # Started after the cast switched the default output to the loopback sink.
        self.player = subprocess.Popen(["sh", "-c", "sleep 1.5; exec pacat --server=%s --format=s16le --rate=44100 "
                                        "--channels=2 --playback %s" % (self.server, self.tone)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        for p in (self.player, self.daemon):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--size", default="1920x1080")
    p.add_argument("--keep", metavar="DIR", help="keep logs and streams here")
    p.add_argument("--no-audio", action="store_true", help="skip the run with sound")
    p.add_argument("--json", action="store_true")
    a = p.parse_args(argv)
    if not os.access(DEMO, os.X_OK):
        sys.exit("kx_cast_demo is not built (cmake --build build)")
    w, h = (int(v) for v in a.size.lower().split("x"))
    work = a.keep or tempfile.mkdtemp(prefix="cast-bench-")
    os.makedirs(work, exist_ok=True)
    result = {"size": a.size, "seconds": a.seconds}
    with benchlib.Xvfb(w, h) as xvfb:
        env = dict(os.environ, DISPLAY=xvfb.display)
        env.pop("PULSE_SERVER", None)
        drawn = os.path.join(work, "drawn.log")
        painter = benchlib.start_painter(xvfb.display, drawn, 30)
        try:
            time.sleep(1)
            # 1. Our video path, with latency.
            decoded = os.path.join(work, "decoded.log")
            rx = Receiver(os.path.join(work, "video"), decoded)
            ours = cast(rx.port, a.seconds, 1, env)
            rep = rx.report()
            rx.stop()
            frames = rep.get("frame_packets") or 0
            ours.update(pictures=frames, decoded=rep.get("decoded"))
            if frames and "cpu_seconds" in ours:
                ours["cpu_ms_per_picture"] = round(ours["cpu_seconds"] * 1000 / frames, 2)
                ours["fps"] = round(frames / ours["wall_seconds"], 2)
            result["ours_video"] = ours
            # 2. ffmpeg on the same screen and content.
            result["ffmpeg"] = ffmpeg_baseline.run(xvfb.display, (w, h), a.seconds)
            # Read once the receiver's decoder has written its last line.
            result["latency"] = latency_report.report(latency_report.read_log(drawn),
                                                      latency_report.read_log(decoded))
            # 3. Our cast with sound.
            if not a.no_audio and shutil.which("pulseaudio") and shutil.which("pacat"):
                pulse = Pulse(work, a.seconds)
                try:
                    env_audio = dict(env, PULSE_SERVER=pulse.server)
                    rx = Receiver(os.path.join(work, "audio"), env=env_audio)
                    pulse.play()
                    with_audio = cast(rx.port, a.seconds, 0, env_audio)
                    rep = rx.report()
                    rx.stop()
                    with_audio.update(pictures=rep.get("frame_packets"),
                                      audio_datagrams=(rep.get("audio") or {}).get("datagrams"),
                                      audio_out_of_order=(rep.get("audio") or {}).get("out_of_order"))
                    if "cpu_seconds" in with_audio and "cpu_seconds" in ours and with_audio.get("pictures"):
                        video_share = ours["cpu_seconds"] / max(ours["pictures"], 1) * with_audio["pictures"]
                        with_audio["audio_cpu_ms_per_second"] = round(
                            (with_audio["cpu_seconds"] - video_share) * 1000 / with_audio["wall_seconds"], 2)
                    result["ours_with_audio"] = with_audio
                finally:
                    pulse.stop()
        finally:
            painter.send_signal(signal.SIGTERM)
            painter.wait()
    if a.json:
        print(json.dumps(result))
    else:
        o, f, lat = result["ours_video"], result["ffmpeg"], result["latency"]
        print("ours  : %s pictures (%.1f/s), CPU %.2f ms per picture" % (
            o.get("pictures"), o.get("fps") or 0, o.get("cpu_ms_per_picture") or float("nan")))
        print("ffmpeg: %s pictures (%.1f/s), CPU %.2f ms per picture" % (
            f.get("pictures"), f.get("fps") or 0, f.get("cpu_ms_per_picture") or float("nan")))
        print("latency drawing -> decoded: median %.1f ms, p95 %.1f ms (%d matched)" % (
            lat["median_ms"] or float("nan"), lat["p95_ms"] or float("nan"), lat["matched"]))
        if "ours_with_audio" in result:
            wa = result["ours_with_audio"]
            print("sound : %s datagrams (%s out of order), extra CPU %.2f ms per second" % (
                wa.get("audio_datagrams"), wa.get("audio_out_of_order"),
                wa.get("audio_cpu_ms_per_second") or float("nan")))
        print("logs in", work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
