#!/usr/bin/env python3
"""Whole-path benchmark of a cast against ffmpeg: screen -> capture -> x264
-> network -> decoded picture, on private Xvfb screens with the counter
painter's moving content at 30 pictures a second.

  tools/bench/cast_bench.py [--sizes 1280x720,1920x1080,2560x1440] [--rounds 3]
                            [--seconds 20] [--sides ours,ffmpeg] [--no-audio] [--json] [--keep DIR]
  tools/bench/cast_bench.py --still [--seconds 20] [--sizes 1920x1080]

For each size the two sides run in alternating rounds (ours then ffmpeg, then
ffmpeg then ours, ...) on one screen, so a machine that gets busier or
quieter affects both alike. Each run is measured the same way on both sides:
  - CPU (user + system) of the whole process over its whole life, from
    wait4, and its peak RSS; for ours also the CPU of the cast window alone;
  - distinct pictures: the pictures decoded with a distinct drawing of the
    painter's counter (a picture captured twice counts once);
  - latency from drawing to decoded picture through the same counter
    read-back (our receiver decodes each picture as its packet arrives;
    ffmpeg writes FLV, whose sink decodes each picture as its tag is
    complete), and the time from the process start to the first decoded
    picture;
  - the same encoded size: the reference receiver announces the screen's
    size as its display, so our side encodes the full screen as ffmpeg does.
The ratio ours/ffmpeg is whole-process CPU per distinct picture, per round.
Then one run of ours with sound (a private PulseAudio, the loopback sink
"Cast Audio" playing a tone) gives the CPU of every thread over the cast,
the sound threads' share among them.

--still casts a still screen (no painter) and runs ffmpeg's x11grab on it:
CPU as a share of one core, for each side.

The machine may be shared: every figure is given as a range over the rounds.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import ffmpeg_baseline  # noqa: E402
import latency_report  # noqa: E402

from benchlib import DEMO, Pulse, Receiver  # noqa: E402

SOUND_THREADS = ("audio", "threaded-ml", "aac", "pulse")


def run_ours(port_env, size, seconds, work, tag, drawn=None, audio_model=1):
    w, h = size
    env = port_env
    decoded = os.path.join(work, tag + ".decoded.log")
    rx = Receiver(os.path.join(work, tag), decoded, env=env, extra_args=["--player-display", "%dx%d" % (w, h)])
    try:
        r = benchlib.cast_measured(rx.port, seconds, audio_model, env, log_path=os.path.join(work, tag + ".cast.log"))
        rep = rx.report()
    finally:
        rx.stop()
    r["frame_packets"] = rep.get("frame_packets")
    r["audio_datagrams"] = (rep.get("audio") or {}).get("datagrams")
    first = benchlib.first_logged_ns(decoded)
    r["first_decoded_ms"] = round((first - r["started_ns"]) / 1e6, 1) if first else None
    if drawn:
        r["latency"] = latency_report.report(latency_report.read_log(drawn), latency_report.read_log(decoded))
    return r


def run_ffmpeg(display, size, seconds, work, tag, drawn=None):
    decoded = os.path.join(work, tag + ".decoded.log")
    open(decoded, "w").close()
    r = ffmpeg_baseline.run(display, size, seconds, selftest=True, decoded_log=decoded)
    if drawn:
        r["latency"] = latency_report.report(latency_report.read_log(drawn), latency_report.read_log(decoded))
    return r


def per_picture(r):
    d = (r.get("latency") or {}).get("distinct_matched")
    if not d or not r.get("process_cpu_seconds"):
        return None
    return r["process_cpu_seconds"] * 1000 / d


def spread(values, digits=2):
    v = [x for x in values if x is not None]
    if not v:
        return None
    return {"min": round(min(v), digits), "median": round(statistics.median(v), digits), "max": round(max(v), digits),
            "n": len(v)}


def summarize(runs):
    out = {"runs": len(runs)}
    out["process_cpu_ms_per_distinct_picture"] = spread([per_picture(r) for r in runs])
    out["distinct_pictures_per_s"] = spread(
        [(r.get("latency") or {}).get("distinct_matched", 0) / r["process_wall_seconds"] for r in runs
         if r.get("process_wall_seconds")])
    out["latency_median_ms"] = spread([(r.get("latency") or {}).get("median_ms") for r in runs], 1)
    out["latency_p95_ms"] = spread([(r.get("latency") or {}).get("p95_ms") for r in runs], 1)
    out["peak_rss_mb"] = spread([r.get("peak_rss_mb") for r in runs], 1)
    out["first_decoded_ms"] = spread([r.get("first_decoded_ms") for r in runs], 0)
    out["process_cpu_percent_of_one_core"] = spread(
        [r["process_cpu_seconds"] * 100 / r["process_wall_seconds"] for r in runs if r.get("process_wall_seconds")], 1)
    casts = [r["cast_cpu_seconds"] * 100 / r["cast_wall_seconds"] for r in runs if r.get("cast_wall_seconds")]
    if casts:
        out["cast_window_cpu_percent_of_one_core"] = spread(casts, 1)
    return out


def bench_size(size, a, work):
    w, h = size
    label = "%dx%d" % size
    sides = a.sides.split(",")
    result = {"size": label, "ours": [], "ffmpeg": []}
    with benchlib.Xvfb(w, h) as xvfb:
        env = dict(os.environ, DISPLAY=xvfb.display)
        env.pop("PULSE_SERVER", None)
        drawn = os.path.join(work, label + ".drawn.log")
        painter = benchlib.start_painter(xvfb.display, drawn, 30)
        try:
            time.sleep(1)
            for rnd in range(a.rounds):
                order = sides if rnd % 2 == 0 else list(reversed(sides))
                for side in order:
                    tag = "%s.%s.%d" % (label, side, rnd)
                    if side == "ours":
                        r = run_ours(env, size, a.seconds, work, tag, drawn)
                    else:
                        r = run_ffmpeg(xvfb.display, size, a.seconds, work, tag, drawn)
                    result[side].append(r)
                    lat = r.get("latency") or {}
                    print("  %s %-6s round %d: %.2f ms CPU per distinct picture, %s distinct, latency median %s ms" % (
                        label, side, rnd, per_picture(r) or float("nan"), lat.get("distinct_matched"),
                        None if lat.get("median_ms") is None else round(lat["median_ms"], 1)), file=sys.stderr)
            if not a.no_audio and "ours" in sides and shutil.which("pulseaudio") and shutil.which("pacat"):
                pulse = Pulse(work, a.seconds)
                try:
                    env_audio = dict(env, PULSE_SERVER=pulse.server)
                    pulse.play()
                    r = run_ours(env_audio, size, a.seconds, work, label + ".sound", drawn, audio_model=0)
                    threads = r.get("thread_cpu_seconds") or {}
                    wall = r.get("cast_wall_seconds") or a.seconds
                    sound = sum(v for k, v in threads.items() if any(s in k.lower() for s in SOUND_THREADS))
                    result["sound_run"] = {
                        "audio_datagrams": r.get("audio_datagrams"),
                        "thread_cpu_ms_per_second": {k: round(v * 1000 / wall, 2) for k, v in threads.items()},
                        "sound_threads_cpu_ms_per_second": round(sound * 1000 / wall, 2),
                        "process_cpu_ms_per_second": round(r["process_cpu_seconds"] * 1000 / r["process_wall_seconds"], 2),
                    }
                finally:
                    pulse.stop()
        finally:
            painter.send_signal(signal.SIGTERM)
            painter.wait()
    result["summary"] = {side: summarize(result[side]) for side in sides if result[side]}
    pairs = [(per_picture(o), per_picture(f)) for o, f in zip(result["ours"], result["ffmpeg"])]
    ratios = [o / f for o, f in pairs if o and f]
    if ratios:
        result["summary"]["cpu_ratio_ours_to_ffmpeg"] = spread(ratios, 3)
    return result


def bench_still(size, a, work):
    w, h = size
    label = "%dx%d" % size
    out = {"size": label, "ours": [], "ffmpeg": []}
    with benchlib.Xvfb(w, h) as xvfb:
        env = dict(os.environ, DISPLAY=xvfb.display)
        env.pop("PULSE_SERVER", None)
        for rnd in range(a.rounds):
            r = run_ours(env, size, a.seconds, work, "%s.still.ours.%d" % (label, rnd))
            out["ours"].append({"cast_window_cpu_percent": round(r["cast_cpu_seconds"] * 100 / r["cast_wall_seconds"], 2),
                                "process_cpu_percent": round(r["process_cpu_seconds"] * 100 / r["process_wall_seconds"], 2),
                                "frame_packets": r.get("frame_packets"), "thread_cpu_seconds": r.get("thread_cpu_seconds")})
            if "ffmpeg" in a.sides:
                f = ffmpeg_baseline.run(xvfb.display, size, a.seconds)
                out["ffmpeg"].append({"process_cpu_percent": f["cpu_percent_of_one_core"], "pictures": f["pictures"]})
            print("  still %s round %d: ours %.2f%% of a core over the cast (%.2f%% whole process)%s" % (
                label, rnd, out["ours"][-1]["cast_window_cpu_percent"], out["ours"][-1]["process_cpu_percent"],
                (", ffmpeg %.1f%%" % out["ffmpeg"][-1]["process_cpu_percent"]) if out["ffmpeg"] else ""),
                file=sys.stderr)
    out["summary"] = {"ours_cast_window_cpu_percent": spread([r["cast_window_cpu_percent"] for r in out["ours"]]),
                      "ours_process_cpu_percent": spread([r["process_cpu_percent"] for r in out["ours"]])}
    if out["ffmpeg"]:
        out["summary"]["ffmpeg_process_cpu_percent"] = spread([r["process_cpu_percent"] for r in out["ffmpeg"]], 1)
    return out


def text(sp):
    if not sp:
        return "-"
    return "%s..%s (median %s, %d runs)" % (sp["min"], sp["max"], sp["median"], sp["n"])


def print_summary(summary):
    for key, value in summary.items():
        if isinstance(value, dict) and "min" in value:
            print("  %-40s %s" % (key, text(value)))
        elif isinstance(value, dict):
            print("  %s:" % key)
            for k, v in value.items():
                print("    %-38s %s" % (k, text(v) if isinstance(v, dict) else v))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--sizes", default="1920x1080", help="comma-separated WxH list")
    p.add_argument("--size", help="one size (same as --sizes WxH)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--sides", default="ours,ffmpeg", help="ours,ffmpeg (the order of the first round), or one side")
    p.add_argument("--still", action="store_true", help="a still screen: CPU share of one core of each side")
    p.add_argument("--keep", metavar="DIR", help="keep logs and streams here")
    p.add_argument("--no-audio", action="store_true", help="skip the run with sound")
    p.add_argument("--json", action="store_true")
    a = p.parse_args(argv)
    if not os.access(DEMO, os.X_OK):
        sys.exit("kx_cast_demo is not built (cmake --build build)")
    sizes = [tuple(int(v) for v in s.lower().split("x")) for s in (a.size or a.sizes).split(",")]
    work = a.keep or tempfile.mkdtemp(prefix="cast-bench-")
    os.makedirs(work, exist_ok=True)
    results = [bench_still(s, a, work) if a.still else bench_size(s, a, work) for s in sizes]
    if a.json:
        print(json.dumps(results))
    else:
        for r in results:
            print("== %s%s" % (r["size"], " (still screen)" if a.still else ""))
            print_summary(r["summary"])
            if "sound_run" in r:
                print("sound run:", json.dumps(r["sound_run"]))
        print("logs in", work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
