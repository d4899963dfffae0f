#!/usr/bin/env python3
"""make demo: a real cast on this machine.

Starts an Xvfb screen with moving content (unless DISPLAY names one), a
PulseAudio daemon of our own with the loopback sink "Cast Audio" (unless
PULSE_SERVER names one), plays a tone on the default output, starts the
reference receiver on the loopback, casts the screen with its sound for
DEMO_SECONDS (10) seconds with kx_cast_demo, and leaves in the folder it
prints (DEMO_OUT, default demo-out/<time>):
  stream.h264   the video stream as the receiver rebuilt it (ffplay can show it)
  last.png      the last picture the receiver decoded
  report.json   what the receiver counted (pictures decoded, audio in order)
  cast.log      the sender's events (JSON lines); receiver.log the receiver's events
"""

import json
import os
import shutil
import signal
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "bench"))
import benchlib  # noqa: E402


def main():
    seconds = float(os.environ.get("DEMO_SECONDS", "10"))
    out = os.path.abspath(os.environ.get("DEMO_OUT") or os.path.join(ROOT, "demo-out", time.strftime("%Y%m%d-%H%M%S")))
    os.makedirs(out, exist_ok=True)
    if not os.path.exists(benchlib.ADDON):
        sys.exit("demo: beam_relay.node is not built (make build)")
    work = tempfile.mkdtemp(prefix="kx-demo-")
    env = dict(os.environ)
    env.update(benchlib.private_settings(work))
    xvfb = painter = pulse = rx = None
    try:
        if not env.get("DISPLAY"):
            xvfb = benchlib.Xvfb(1280, 720)
            env["DISPLAY"] = xvfb.display
            print("demo: Xvfb on %s" % xvfb.display)
            if benchlib.build_tool("counter_painter"):
                painter = benchlib.start_painter(xvfb.display, os.path.join(work, "drawn.log"))
        pulse = benchlib.Pulse(work, seconds, server=env.get("PULSE_SERVER"))
        env["PULSE_SERVER"] = pulse.server
        if pulse.daemon:
            print("demo: PulseAudio at %s" % pulse.server)
        rx = benchlib.Receiver.on_code_port(out, env=env, log_path=os.path.join(out, "receiver.log"))
        code = benchlib.six_digit_code(rx.port)
        print("demo: reference receiver on 127.0.0.1:%d; casting by the code %s for %g s through beam_relay.node"
              % (rx.port, code, seconds))
        pulse.play()
        result = benchlib.cast_js(code, seconds, env, log_path=os.path.join(out, "cast.log"),
                                  on_event=lambda ev: print("demo: event %s" % json.dumps(ev, ensure_ascii=False),
                                                            flush=True))
        report = rx.report()
        with open(os.path.join(out, "report.json"), "w") as f:
            json.dump(report, f, indent=1)
        audio = report.get("audio") or {}
        print("demo: started in %.2f s (%s); %d network events; stop %s" % (
            result.get("start_seconds", float("nan")), result.get("start_error"),
            result["events"].get("network", 0), result.get("stop_error")))
        print("demo: cast %s; sender CPU %.2f s over %.1f s" % (
            "ended in order" if result["status"] == 0 else "FAILED (see cast.log)",
            result.get("cpu_seconds", float("nan")), result.get("wall_seconds", float("nan"))))
        print("demo: receiver decoded %s pictures of %s frame packets; %s audio datagrams, %s out of order" % (
            report.get("decoded"), report.get("frame_packets"), audio.get("datagrams"), audio.get("out_of_order")))
        print("demo: output in %s (stream.h264, last.png, report.json, cast.log, receiver.log)" % out)
        if not report.get("decoded") or not os.path.exists(os.path.join(out, "last.png")):
            print("demo: FAILED: the receiver decoded no picture")
            return 1
        return result["status"]
    finally:
        if rx:
            rx.stop()
        if pulse:
            pulse.stop()
        if painter:
            painter.send_signal(signal.SIGTERM)
            painter.wait()
        if xvfb:
            xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
