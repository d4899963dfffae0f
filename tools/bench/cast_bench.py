#!/usr/bin/env python3
"""Whole-path benchmark of a cast against ffmpeg: screen -> capture -> x264
-> network -> decoded picture, on private Xvfb screens with the counter
painter's moving content at 30 pictures a second.

  tools/bench/cast_bench.py [--sizes 1280x720,1920x1080,2560x1440] [--rounds 3]
                            [--seconds 20] [--sides ours,ffmpeg] [--no-audio] [--json] [--keep DIR]
                            [--quiet-seconds 4]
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
  - the X server's share: Xvfb's CPU over the process's life less what the
    painter alone costs it (measured over --quiet-seconds with the painter
    drawing and nobody capturing, right before each run), per distinct
    picture;
  - the machine's load (/proc/loadavg) before and after each round.
The ratio ours/ffmpeg is whole-process CPU per distinct picture, per round,
without and with each side's X server share.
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


def run_ours(port_env, size, seconds, work, tag, drawn=None, audio_model=1, watch=None):
    w, h = size
    env = port_env
    decoded = os.path.join(work, tag + ".decoded.log")
    rx = Receiver(os.path.join(work, tag), decoded, env=env, extra_args=["--player-display", "%dx%d" % (w, h)])
    try:
        r = benchlib.cast_measured(rx.port, seconds, audio_model, env, log_path=os.path.join(work, tag + ".cast.log"),
                                   watch=watch)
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


def run_ffmpeg(display, size, seconds, work, tag, drawn=None, watch=None):
    decoded = os.path.join(work, tag + ".decoded.log")
    open(decoded, "w").close()
    r = ffmpeg_baseline.run(display, size, seconds, selftest=True, decoded_log=decoded, watch=watch)
    if drawn:
        r["latency"] = latency_report.report(latency_report.read_log(drawn), latency_report.read_log(decoded))
    return r


def quiet_xserver_rate(xserver_pid, seconds):
    """CPU seconds per second the X server spends while only the painter draws."""
    before = benchlib.proc_cpu_seconds(xserver_pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    after = benchlib.proc_cpu_seconds(xserver_pid)
    if before is None or after is None:
        return None
    return (after - before) / (time.monotonic() - t0)


def xserver_share(r):
    """CPU seconds the X server spent for this side: over the process's life,
    less what the painter alone costs it over as long."""
    if r.get("xserver_cpu_seconds") is None or r.get("xserver_quiet_cpu_per_s") is None:
        return None
    return r["xserver_cpu_seconds"] - r["xserver_quiet_cpu_per_s"] * r["process_wall_seconds"]


def per_picture(r, with_xserver=False):
    d = (r.get("latency") or {}).get("distinct_matched")
    if not d or not r.get("process_cpu_seconds"):
        return None
    cpu = r["process_cpu_seconds"]
    if with_xserver:
        x = xserver_share(r)
        if x is None:
            return None
        cpu += x
    return cpu * 1000 / d


def xserver_per_picture(r):
    d = (r.get("latency") or {}).get("distinct_matched")
    x = xserver_share(r)
    return x * 1000 / d if d and x is not None else None


def spread(values, digits=2):
    v = [x for x in values if x is not None]
    if not v:
        return None
    return {"min": round(min(v), digits), "median": round(statistics.median(v), digits), "max": round(max(v), digits),
            "n": len(v)}


def summarize(runs):
    out = {"runs": len(runs)}
    out["process_cpu_ms_per_distinct_picture"] = spread([per_picture(r) for r in runs])
    out["xserver_share_cpu_ms_per_distinct_picture"] = spread([xserver_per_picture(r) for r in runs])
    out["with_xserver_cpu_ms_per_distinct_picture"] = spread([per_picture(r, True) for r in runs])
    out["xserver_share_cpu_s_per_20s"] = spread(
        [xserver_share(r) * 20 / r["process_wall_seconds"] for r in runs
         if xserver_share(r) is not None and r.get("process_wall_seconds")])
    out["xserver_painter_only_cpu_percent"] = spread(
        [r["xserver_quiet_cpu_per_s"] * 100 for r in runs if r.get("xserver_quiet_cpu_per_s") is not None], 1)
    out["unmatched_decoded_pictures"] = spread([(r.get("latency") or {}).get("unmatched") for r in runs], 0)
    out["drawings_logged_after_decode"] = spread([(r.get("latency") or {}).get("logged_after_decode") for r in runs], 0)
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
    result = {"size": label, "ours": [], "ffmpeg": [], "load": []}
    with benchlib.Xvfb(w, h) as xvfb:
        env = dict(os.environ, DISPLAY=xvfb.display)
        env.pop("PULSE_SERVER", None)
        drawn = os.path.join(work, label + ".drawn.log")
        painter = benchlib.start_painter(xvfb.display, drawn, 30)
        watch = {"xserver": xvfb.proc.pid, "painter": painter.pid}
        try:
            time.sleep(1)
            for rnd in range(a.rounds):
                order = sides if rnd % 2 == 0 else list(reversed(sides))
                load_before = benchlib.load_average()
                for side in order:
                    tag = "%s.%s.%d" % (label, side, rnd)
                    quiet = quiet_xserver_rate(xvfb.proc.pid, a.quiet_seconds)
                    load = benchlib.load_average()
                    if side == "ours":
                        r = run_ours(env, size, a.seconds, work, tag, drawn, watch=watch)
                    else:
                        r = run_ffmpeg(xvfb.display, size, a.seconds, work, tag, drawn, watch=watch)
                    r.update(xserver_quiet_cpu_per_s=quiet, load_before=load, load_after=benchlib.load_average())
                    result[side].append(r)
                    lat = r.get("latency") or {}
                    x = xserver_per_picture(r)
                    print("  %s %-6s round %d: %.2f ms CPU per distinct picture (+ X server %s = %s), %s distinct, "
                          "%s unmatched (%s logged after decoding), latency median %s ms, load %s -> %s" % (
                              label, side, rnd, per_picture(r) or float("nan"),
                              "-" if x is None else "%.2f" % x,
                              "-" if x is None else "%.2f" % per_picture(r, True),
                              lat.get("distinct_matched"), lat.get("unmatched"), lat.get("logged_after_decode"),
                              None if lat.get("median_ms") is None else round(lat["median_ms"], 1),
                              load and load[0], r["load_after"] and r["load_after"][0]), file=sys.stderr)
                result["load"].append({"round": rnd, "before": load_before, "after": benchlib.load_average()})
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
    for key, with_x in (("cpu_ratio_ours_to_ffmpeg", False), ("cpu_ratio_with_xserver_ours_to_ffmpeg", True)):
        pairs = [(per_picture(o, with_x), per_picture(f, with_x)) for o, f in zip(result["ours"], result["ffmpeg"])]
        ratios = [o / f for o, f in pairs if o and f]
        if ratios:
            result["summary"][key] = spread(ratios, 3)
    loads = [v["before"][0] for v in result["load"] if v["before"]] + [
        v["after"][0] for v in result["load"] if v["after"]]
    if loads:
        result["summary"]["load_1min_around_rounds"] = spread(loads, 2)
    return result


def bench_still(size, a, work):
    w, h = size
    label = "%dx%d" % size
    out = {"size": label, "ours": [], "ffmpeg": []}
    with benchlib.Xvfb(w, h) as xvfb:
        env = dict(os.environ, DISPLAY=xvfb.display)
        env.pop("PULSE_SERVER", None)
        watch = {"xserver": xvfb.proc.pid}

        def xserver_percent(r):
            return round(r["xserver_cpu_seconds"] * 100 / r["process_wall_seconds"], 2) \
                if r.get("xserver_cpu_seconds") is not None else None

        for rnd in range(a.rounds):
            load = benchlib.load_average()
            r = run_ours(env, size, a.seconds, work, "%s.still.ours.%d" % (label, rnd), watch=watch)
            out["ours"].append({"cast_window_cpu_percent": round(r["cast_cpu_seconds"] * 100 / r["cast_wall_seconds"], 2),
                                "process_cpu_percent": round(r["process_cpu_seconds"] * 100 / r["process_wall_seconds"], 2),
                                "xserver_cpu_percent": xserver_percent(r),
                                "frame_packets": r.get("frame_packets"), "thread_cpu_seconds": r.get("thread_cpu_seconds"),
                                "load_before": load})
            if "ffmpeg" in a.sides:
                f = ffmpeg_baseline.run(xvfb.display, size, a.seconds, watch=watch)
                out["ffmpeg"].append({"process_cpu_percent": f["cpu_percent_of_one_core"], "pictures": f["pictures"],
                                      "xserver_cpu_percent": xserver_percent(f)})
            print("  still %s round %d: ours %.2f%% of a core over the cast (%.2f%% whole process, X server %s%%)%s, "
                  "load %s -> %s" % (
                      label, rnd, out["ours"][-1]["cast_window_cpu_percent"], out["ours"][-1]["process_cpu_percent"],
                      out["ours"][-1]["xserver_cpu_percent"],
                      (", ffmpeg %.1f%% (X server %s%%)" % (out["ffmpeg"][-1]["process_cpu_percent"],
                                                          out["ffmpeg"][-1]["xserver_cpu_percent"]))
                      if out["ffmpeg"] else "", load and load[0], (benchlib.load_average() or [None])[0]),
                  file=sys.stderr)
    out["summary"] = {"ours_cast_window_cpu_percent": spread([r["cast_window_cpu_percent"] for r in out["ours"]]),
                      "ours_process_cpu_percent": spread([r["process_cpu_percent"] for r in out["ours"]]),
                      "ours_xserver_cpu_percent": spread([r["xserver_cpu_percent"] for r in out["ours"]])}
    if out["ffmpeg"]:
        out["summary"]["ffmpeg_process_cpu_percent"] = spread([r["process_cpu_percent"] for r in out["ffmpeg"]], 1)
        out["summary"]["ffmpeg_xserver_cpu_percent"] = spread([r["xserver_cpu_percent"] for r in out["ffmpeg"]])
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
    p.add_argument("--quiet-seconds", type=float, default=4,
                   help="painter-only time before each run, for the X server's cost of the painter alone")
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
