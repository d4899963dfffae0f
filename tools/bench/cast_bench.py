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
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import ffmpeg_baseline  # noqa: E402
import latency_report  # noqa: E402

from benchlib import DEMO, Pulse, Receiver, cast  # noqa: E402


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
