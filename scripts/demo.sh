#!/usr/bin/env bash
# make demo: a real cast on this machine. Starts an Xvfb screen with moving
# content (unless DISPLAY names one), a PulseAudio daemon of our own with the
# loopback sink "Cast Audio" playing a tone (unless PULSE_SERVER names one),
# and the reference receiver on the loopback; casts the screen with its sound
# for DEMO_SECONDS (10) seconds, and leaves in the output folder it prints:
#   stream.h264   the video stream as the receiver rebuilt it (ffplay can show it)
#   last.png      the last picture the receiver decoded
#   report.json   what the receiver counted (pictures decoded, audio in order)
#   cast.log      the sender's output, receiver.log the receiver's events
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SECONDS_TO_CAST=${DEMO_SECONDS:-10}
OUT=${DEMO_OUT:-$PWD/demo-out/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT"
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# The screen: our own Xvfb unless a display was given.
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 140); do
    [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] && continue
    Xvfb ":$n" -screen 0 1280x720x24 -nolisten tcp -noreset >"$WORK/xvfb.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
    if [ -e /tmp/.X11-unix/X$n ]; then export DISPLAY=":$n"; break; fi
  done
  [ -n "${DISPLAY:-}" ] || { echo "demo: no Xvfb display could be started" >&2; exit 1; }
  echo "demo: Xvfb on $DISPLAY"
fi
PAINTER=$(ls "$BUILD_DIR"/tools/bench/counter_painter 2>/dev/null || true)
if [ -n "$PAINTER" ]; then
  "$PAINTER" --display "$DISPLAY" --log "$WORK/drawn.log" >"$WORK/painter.log" 2>&1 &
  PIDS+=($!)
fi

# The sound: a private PulseAudio with the loopback sink unless one was given.
if [ -z "${PULSE_SERVER:-}" ]; then
  mkdir -p "$WORK/pulse/home" "$WORK/pulse/runtime"
  chmod 700 "$WORK/pulse/runtime"
  cat >"$WORK/pulse/min.pa" <<EOF
load-module module-native-protocol-unix socket=$WORK/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=speakers sink_properties="device.description='Built-in Output'"
load-module module-null-sink sink_name=kx_cast_audio sink_properties="device.description='Cast Audio'"
set-default-sink speakers
EOF
  HOME="$WORK/pulse/home" XDG_RUNTIME_DIR="$WORK/pulse/runtime" XDG_CONFIG_HOME="$WORK/pulse/home" \
    PULSE_STATE_PATH="$WORK/pulse/state" pulseaudio -n -F "$WORK/pulse/min.pa" --exit-idle-time=-1 \
    --daemonize=no --use-pid-file=no --disable-shm=yes --log-target=stderr >"$WORK/pulse.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do [ -S "$WORK/pulse/native" ] && break; sleep 0.1; done
  export PULSE_SERVER="unix:$WORK/pulse/native"
  echo "demo: PulseAudio at $PULSE_SERVER"
fi
# A 440 Hz tone on the default output for the whole cast (it follows the
# default output, which the cast switches to the loopback device).
python3 - "$WORK/tone.raw" "$((SECONDS_TO_CAST + 5))" <<'EOF'
import math, struct, sys
n = 44100 * int(sys.argv[2])
with open(sys.argv[1], "wb") as f:
    f.write(b"".join(struct.pack("<hh", v, v) for v in
                     (int(8000 * math.sin(2 * math.pi * 440 * i / 44100)) for i in range(n))))
EOF

# The receiver; its standard input is a pipe we keep open for commands.
mkfifo "$WORK/rx.in"
exec 7<>"$WORK/rx.in"
( cd tools/receiver && exec python3 -m corvex_receiver --port 0 --stream-out "$OUT" --exit-with-stdin ) \
  <&7 >"$OUT/receiver.log" 2>&1 &
RX=$!
PIDS+=($RX)
for _ in $(seq 100); do grep -q '"listening"' "$OUT/receiver.log" 2>/dev/null && break; sleep 0.1; done
PORT=$(python3 -c 'import json,sys; print(next(json.loads(l)["port"] for l in open(sys.argv[1]) if "listening" in l))' "$OUT/receiver.log")
echo "demo: reference receiver on 127.0.0.1:$PORT, casting for $SECONDS_TO_CAST s"

(sleep 1.5; exec pacat --format=s16le --rate=44100 --channels=2 --playback "$WORK/tone.raw") >/dev/null 2>&1 &
PIDS+=($!)
status=0
"$BUILD_DIR"/tools/demo/kx_cast_demo --port "$PORT" --seconds "$SECONDS_TO_CAST" >"$OUT/cast.log" 2>&1 || status=$?
grep -E '"event":"(cast|summary)"' "$OUT/cast.log" || true

# Ask the receiver what it got, then let it go.
echo report >&7
for _ in $(seq 600); do grep -q '"stream_report"' "$OUT/receiver.log" && break; sleep 0.1; done
grep '"stream_report"' "$OUT/receiver.log" | tail -1 >"$OUT/report.json" || true
python3 - "$OUT/report.json" <<'EOF' || true
import json, sys
r = json.load(open(sys.argv[1]))
a = r.get("audio", {})
print("demo: receiver decoded %s pictures of %s frame packets; %s audio packets, %s out of order" % (
    r.get("decoded"), r.get("frame_packets"), a.get("datagrams"), a.get("out_of_order")))
EOF
echo "demo: output in $OUT (stream.h264, last.png, report.json, cast.log, receiver.log)"
exit $status
