"""The receiver's own player, as a sender's media player drives it.

On a command connection:
  POST /corvex-play                 {media-type, items}: recorded, 200
  GET  /corvex-playinfo             200 with {position, duration} (--play-position, --play-duration;
                                    --play-info-empty answers without a body)
  POST /corvex-Pause, -resume, -stop, -seekto, -volume, -set-property   recorded, 200
  POST /corvex-get-property         200 with {value: the volume last set}
On the player's reverse connection:
  POST /corvex-reverse              registers it (play_reverse_registered), 200
and then the line command "play-event STATE [REASON]" pushes "POST /corvex-event" with the
property list {state, reason} on it; the sender's answer is recorded as a "response" event.
Every play request is recorded as play_command with its body (bytes as their length).
"""

import hashlib
import plistlib
import threading

from .framing import build_message

PATHS = ("/corvex-play", "/corvex-playinfo", "/corvex-Pause", "/corvex-resume", "/corvex-stop",
         "/corvex-seekto", "/corvex-get-property", "/corvex-set-property", "/corvex-volume")


def _plain(v):
    """A property-list value as JSON: bytes become {"bytes": n, "md5": hex}."""
    if isinstance(v, (bytes, bytearray)):
        return {"bytes": len(v), "md5": hashlib.md5(bytes(v)).hexdigest()}
    if isinstance(v, dict):
        return {k: _plain(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_plain(x) for x in v]
    if isinstance(v, (str, int, float, bool)) or v is None:
        return v
    return str(v)


class Player:
    def __init__(self, args, emit):
        self.emit = emit
        self.position = args.play_position
        self.duration = args.play_duration
        self.info_empty = args.play_info_empty
        self.volume = 50
        self.reverse = None
        self.lock = threading.Lock()
        self.cseq = 0

    def closed(self, conn):
        with self.lock:
            if self.reverse is conn:
                self.reverse = None

    def handle(self, conn, msg) -> bool:
        if msg.path == "/corvex-reverse" and msg.method == "POST":
            with self.lock:
                self.reverse = conn
            self.emit(event="play_reverse_registered", conn=conn.id)
            conn.reply(msg)
            return True
        if msg.path not in PATHS:
            return False
        event = dict(event="play_command", conn=conn.id, method=msg.method, path=msg.path,
                     content_type=msg.header("Content-Type"))
        body = None
        if msg.body:
            try:
                body = plistlib.loads(msg.body)
                event["body"] = _plain(body)
            except Exception as e:  # noqa: BLE001 - reported, answered 400
                event["body_error"] = str(e)
                self.emit(**event)
                conn.reply(msg, 400)
                return True
        self.emit(**event)
        if msg.path == "/corvex-playinfo":
            if self.info_empty:
                conn.reply(msg)
            else:
                info = {"position": self.position, "duration": self.duration}
                conn.reply(msg, body=plistlib.dumps(info, fmt=plistlib.FMT_XML), content_type="application/plist+xml")
            return True
        if msg.path == "/corvex-set-property" and isinstance(body, dict) and body.get("prop-type") == "volume":
            self.volume = body.get("value", self.volume)
        if msg.path == "/corvex-get-property":
            conn.reply(msg, body=plistlib.dumps({"value": self.volume}, fmt=plistlib.FMT_XML),
                       content_type="application/plist+xml")
            return True
        conn.reply(msg)
        return True

    def control(self, line) -> bool:
        words = line.split()
        if not words or words[0] != "play-event":
            return False
        event = {}
        if len(words) > 1:
            event["state"] = words[1]
        if len(words) > 2:
            event["reason"] = words[2]
        with self.lock:
            reverse = self.reverse
            self.cseq += 1
            cseq = self.cseq
        if reverse is None:
            self.emit(event="command_error", line=line, reason="no player reverse connection")
            return True
        raw = build_message("POST /corvex-event HTTP/1.1",
                            [("CSeq", str(cseq)), ("Content-Type", "application/plist+xml")],
                            plistlib.dumps(event, fmt=plistlib.FMT_XML))
        try:
            reverse.send(raw)
        except OSError as e:
            self.emit(event="command_error", line=line, reason=str(e))
            return True
        self.emit(event="play_event_sent", conn=reverse.id, cseq=str(cseq), body=event)
        return True


def add_arguments(p):
    p.add_argument("--play-position", type=int, default=30, help="position of the play-information answer")
    p.add_argument("--play-duration", type=int, default=120, help="duration of the play-information answer")
    p.add_argument("--play-info-empty", action="store_true", help="answer play information without a body")
