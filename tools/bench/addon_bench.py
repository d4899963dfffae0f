#!/usr/bin/env python3
"""The cast through JavaScript beside the C++ cast driver.

  tools/bench/addon_bench.py [--seconds 10] [--rounds 3] [--size 1920x1080] [--starts 10] [--json]

On one private Xvfb screen with the counter painter's moving content (30
pictures per second), video only:
  1. CPU per picture: alternating rounds of kx_cast_demo (connection and
     mirror sessions driven from C++) and tools/demo/cast_demo.js (node,
     beam_relay.node, startSunnexWithCastCode -> facade -> mirroring
     controller -> the same sessions); CPU time divided by the frame packets
     the receiver got, over each driver's cast window (kx_cast_demo: from the
     mirror start; cast_demo.js: from the start's completion, i.e. once
     streaming) and over the whole process (node's own start-up included).
  2. Time to the first picture: --starts short casts through JavaScript, each
     to a fresh receiver that decodes as pictures arrive; the time from the
     startSunnexWithCastCode call (and from the node process's spawn) to the
     first decoded picture, and the same from kx_cast_demo's spawn. (The
     receiver starts its decoder with the video stream, so the decoder's own
     start-up is not counted.)
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402


def first_decoded_ns(path):
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    return int(parts[1])
    except OSError:
        pass
    return None


def cast_cpp(port, seconds, env):
    """kx_cast_demo, video only; its cast window's and its whole process's CPU seconds."""
    out = subprocess.run([benchlib.DEMO, "--port", str(port), "--seconds", str(seconds), "--audio-model", "1"],
                         capture_output=True, text=True, env=env, timeout=seconds + 120)
    r = {"status": out.returncode}
    for line in out.stdout.splitlines():
        start = line.find('{"event"')
        if start < 0:
            continue
        try:
            ev = json.loads(line[start:])
        except ValueError:
            continue
        if ev.get("event") == "cast":
            r.update(cpu_seconds=ev["cpu_seconds"], wall_seconds=ev["wall_seconds"])
        elif ev.get("event") == "summary":
            r["process_cpu_seconds"] = ev["cpu_seconds"]
    if out.returncode != 0:
        r["output"] = out.stdout[-2000:] + out.stderr[-2000:]
    return r


def cpu_per_picture(kind, rx_dir, seconds, env):
    rx = benchlib.Receiver.on_code_port(rx_dir, env=env)
    try:
        if kind == "cpp":
            r = cast_cpp(rx.port, seconds, env)
        else:
            r = benchlib.cast_js(benchlib.six_digit_code(rx.port), seconds, env, audio_model=1)
        rep = rx.report()
    finally:
        rx.stop()
    frames = rep.get("frame_packets") or 0
    if r.get("status") != 0 or not frames or "cpu_seconds" not in r:
        return {"status": r.get("status"), "frames": frames, "output": r.get("output", "")[-500:]}
    return {"status": 0, "frames": frames, "cpu_ms_per_picture": r["cpu_seconds"] * 1000 / frames,
            "process_cpu_ms_per_picture": r.get("process_cpu_seconds", float("nan")) * 1000 / frames,
            "fps": frames / r["wall_seconds"]}


def time_to_first_picture(kind, work, i, env):
    rx_dir = os.path.join(work, "start-%s-%d" % (kind, i))
    log = os.path.join(work, "decoded-%s-%d.log" % (kind, i))
    rx = benchlib.Receiver.on_code_port(rx_dir, latency_log=log, env=env)
    try:
        spawned = time.monotonic_ns()
        if kind == "cpp":
            r = cast_cpp(rx.port, 1.5, env)
        else:
            r = benchlib.cast_js(benchlib.six_digit_code(rx.port), 1.5, env, audio_model=1)
        rx.report()
    finally:
        rx.stop()
    first = first_decoded_ns(log)
    if first is None:
        return None
    out = {"from_spawn": (first - spawned) / 1e9}
    if r.get("call_monotonic_ns"):
        out["from_call"] = (first - r["call_monotonic_ns"]) / 1e9
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--starts", type=int, default=10)
    p.add_argument("--size", default="1920x1080")
    p.add_argument("--json", action="store_true")
    a = p.parse_args(argv)
    for path, what in ((benchlib.DEMO, "kx_cast_demo"), (benchlib.ADDON, "beam_relay.node")):
        if not os.path.exists(path):
            sys.exit("%s is not built (cmake --build build)" % what)
    w, h = (int(v) for v in a.size.lower().split("x"))
    work = tempfile.mkdtemp(prefix="addon-bench-")
    result = {"size": a.size, "seconds": a.seconds, "rounds": {"cpp": [], "js": []}, "starts": {"cpp": [], "js": []}}
    with benchlib.Xvfb(w, h) as xvfb:
        env = dict(os.environ, DISPLAY=xvfb.display)
        env.pop("PULSE_SERVER", None)
        env.update(benchlib.private_settings(work))
        painter = benchlib.start_painter(xvfb.display, os.path.join(work, "drawn.log"), 30)
        try:
            time.sleep(1)
            for i in range(a.rounds):
                for kind in ("cpp", "js") if i % 2 == 0 else ("js", "cpp"):
                    r = cpu_per_picture(kind, os.path.join(work, "%s-%d" % (kind, i)), a.seconds, env)
                    result["rounds"][kind].append(r)
            for i in range(a.starts):
                for kind in ("js", "cpp"):
                    t = time_to_first_picture(kind, work, i, env)
                    if t:
                        result["starts"][kind].append(t)
        finally:
            painter.send_signal(signal.SIGTERM)
            painter.wait()

    def cpu(kind, key="cpu_ms_per_picture"):
        return [r[key] for r in result["rounds"][kind] if r.get("status") == 0]

    summary = {}
    for kind in ("cpp", "js"):
        v = cpu(kind)
        whole = cpu(kind, "process_cpu_ms_per_picture")
        summary[kind] = {"cpu_ms_per_picture_median": statistics.median(v) if v else None,
                         "cpu_ms_per_picture": [round(x, 3) for x in v],
                         "process_cpu_ms_per_picture_median": statistics.median(whole) if whole else None,
                         "process_cpu_ms_per_picture": [round(x, 3) for x in whole],
                         "fps": [round(r.get("fps", 0), 1) for r in result["rounds"][kind]]}
        for key in ("from_call", "from_spawn"):
            s = [t[key] for t in result["starts"][kind] if key in t]
            if s:
                summary[kind]["first_picture_%s_median_s" % key] = round(statistics.median(s), 3)
                summary[kind]["first_picture_%s_s" % key] = [round(x, 3) for x in s]
    for key in ("cpu_ms_per_picture_median", "process_cpu_ms_per_picture_median"):
        if summary["cpp"][key] and summary["js"][key]:
            summary["js_over_cpp_" + key] = round(summary["js"][key] / summary["cpp"][key], 3)
    result["summary"] = summary
    if a.json:
        print(json.dumps(result))
    else:
        for kind, label in (("cpp", "kx_cast_demo (C++)"), ("js", "cast_demo.js (beam_relay.node)")):
            s = summary[kind]
            print("%-32s CPU per picture, cast window: median %s ms %s; whole process: median %s ms %s; "
                  "pictures/s %s" % (
                      label, s["cpu_ms_per_picture_median"] and round(s["cpu_ms_per_picture_median"], 3),
                      s["cpu_ms_per_picture"],
                      s["process_cpu_ms_per_picture_median"] and round(s["process_cpu_ms_per_picture_median"], 3),
                      s["process_cpu_ms_per_picture"], s["fps"]))
            if "first_picture_from_call_median_s" in s:
                print("%-32s first picture from startSunnexWithCastCode: median %.3f s %s" % (
                    "", s["first_picture_from_call_median_s"], s["first_picture_from_call_s"]))
            if "first_picture_from_spawn_median_s" in s:
                print("%-32s first picture from process spawn: median %.3f s %s" % (
                    "", s["first_picture_from_spawn_median_s"], s["first_picture_from_spawn_s"]))
        for key, what in (("cpu_ms_per_picture_median", "cast window"),
                          ("process_cpu_ms_per_picture_median", "whole process")):
            if "js_over_cpp_" + key in summary:
                print("JavaScript path / C++ driver, CPU per picture (%s): %.3f" % (what, summary["js_over_cpp_" + key]))
        print("logs in", work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
