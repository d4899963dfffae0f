"""The receiver's passthrough roles.

A sender opens two connections for its passthrough channel. On the first
(the positive socket) it sends frames as "POST /corvex-streaming" requests,
which we answer with 200; on the second it registers with
"POST /passth-reverse", and from then on we push frames of our own on that
connection as "POST /corvex-streaming" requests, which the sender answers.

A frame is the text "L[[[[[" head "]]]]]L" "L[[[[[" body "]]]]]L", head and
body being JSON objects; it travels as the "data" string of an XML property
list whose "length" is the frame's UTF-8 byte count.
"""

import json
import plistlib
import re
import threading
import uuid

from .framing import build_message
from .reverse_control import ReverseControl

OPEN, CLOSE = "L[[[[[", "]]]]]L"
SENDER_HANDLER = 2
RECEIVER_SM = "-1,1;3,1;4,2;8,1;9,1;10,1;11,1;100,1;10000,1"

_SECTION = re.compile(r"[Ll]\[\[\[\[\[(.*?)\]\]\]\]\][Ll]", re.S)


def frame_text(head: dict, body: dict) -> str:
    return OPEN + json.dumps(head, indent=2) + CLOSE + OPEN + json.dumps(body, indent=2) + CLOSE


def parse_frame(text: str):
    """(head, body) as decoded JSON values, or raises ValueError."""
    sections = _SECTION.findall(text)
    if len(sections) != 2:
        raise ValueError("expected two marked sections, found %d" % len(sections))
    return json.loads(sections[0]), json.loads(sections[1])


def streaming_body(frame: str) -> bytes:
    if not frame:
        return plistlib.dumps({}, fmt=plistlib.FMT_XML)
    return plistlib.dumps({"length": len(frame.encode("utf-8")), "data": frame}, fmt=plistlib.FMT_XML)


def head(kind: int, ver: int, handler: int = 1) -> dict:
    return {"ver": 1, "id": uuid.uuid4().hex, "manifestType": kind, "manifestVer": ver,
            "handler": handler, "subscribe": 0, "cuid": "reference-receiver"}


def _frame(kind, ver, body, handler=1):
    body = dict(body)
    body["manifestVer"] = ver
    return frame_text(head(kind, ver, handler), body)


def state_frame(entries):
    """A state report (kind 9) of these entries: dicts with ip, status, extra, isNear."""
    return _frame(9, 1, {"data": list(entries)})


# The "error" of the huge-error push: a readable start, then filler up to 2 MiB.
HUGE_ERROR_START = "the room display refused the cast: "
HUGE_ERROR_TEXT = (HUGE_ERROR_START + "abcdefghijklmnopqrstuvwxyz" * ((2 << 20) // 26 + 1))[:2 << 20]


def pushed_frames(name: str, app_id: str, rc_port: int, sm=RECEIVER_SM):
    """The frame text of one push by its switch name; sm None leaves "sm" out of the connect answer."""
    frame = _frame

    table = {
        "connect": lambda: frame(4, 2, {} if sm is None else {"sm": sm}),
        "error": lambda: frame(-1, 1, {"errorCode": 2, "error": "receiver refused"}),
        "harass": lambda: frame(3, 1, {"st": 1, "std": 30}),
        "state": lambda: frame(9, 1, {"data": [{"ip": "10.0.0.7", "status": 1, "extra": 0, "isNear": 1}]}),
        "list": lambda: frame(10, 1, {"data": [{"ip": "10.0.0.8", "name": "Room 2"}]}),
        "reverse": lambda: frame(11, 1, {"rcPort": rc_port, "status": 0}),
        "internal": lambda: frame(100, 1, {"data": json.dumps({"manifestVer": 1, "data": {"k": "v"}})}, handler=5),
        "external": lambda: frame(10000, 1, {"appID": app_id, "data": json.dumps({"x": 1})}, handler=6),
        # Malformed pushes: the sender still answers each with 200.
        "bad-json": lambda: OPEN + "{not json" + CLOSE + OPEN + "{}" + CLOSE,
        "one-section": lambda: OPEN + json.dumps(head(4, 2)) + CLOSE,
        "non-object": lambda: OPEN + "[1,2]" + CLOSE + OPEN + "{}" + CLOSE,
        "unknown-kind": lambda: frame(6, 1, {}),
        "wrong-app": lambda: frame(10000, 1, {"appID": "other.app", "data": "{}"}),
        "huge": lambda: frame(100, 1, {"data": json.dumps({"blob": "x" * (1 << 20)})}),
        # An error frame (code 3) whose text is 2 MiB: what a sender may log of it.
        "huge-error": lambda: frame(-1, 1, {"errorCode": 3, "error": HUGE_ERROR_TEXT}),
    }
    if name not in table:
        raise KeyError(name)
    return table[name]()


PUSH_NAMES = ("connect", "error", "harass", "state", "list", "reverse", "internal", "external",
              "bad-json", "one-section", "non-object", "unknown-kind", "wrong-app", "huge", "huge-error",
              "other-request")


class Passthrough:
    """Shared by every connection of one receiver process."""

    def __init__(self, args, emit):
        self.emit = emit
        self.push = []
        for item in args.passth_push or []:
            self.push += [p for p in item.split(",") if p]
        for p in self.push:
            if p not in PUSH_NAMES:
                raise SystemExit("unknown --passth-push name %r" % p)
        self.app_id = args.passth_app_id
        self.rc_port = args.passth_rc_port
        self.sm = None if args.passth_sm == "none" else args.passth_sm
        self.drop_reverse_after_connect = args.passth_drop_reverse
        self.lock = threading.Lock()
        self.reverse = None  # the connection that registered last
        self.push_cseq = 0
        # Listens on rcPort once a reverse-control request was answered.
        self.rc = ReverseControl(emit)

    def closed(self, conn):
        with self.lock:
            if self.reverse is conn:
                self.reverse = None

    def push_frame(self, conn, name, rc_port=None):
        with self.lock:
            self.push_cseq += 1
            cseq = self.push_cseq
        if name == "other-request":
            raw = build_message("POST /corvex-event HTTP/1.1", [("CSeq", str(cseq))])
        else:
            text = pushed_frames(name, self.app_id, self.rc_port if rc_port is None else rc_port, self.sm)
            raw = build_message("POST /corvex-streaming HTTP/1.1",
                                [("CSeq", str(cseq)), ("Content-Type", "application/plist+xml")],
                                streaming_body(text))
        conn.send(raw)
        self.emit(event="passth_pushed", conn=conn.id, name=name, cseq=str(cseq))

    def push_state(self, words):
        """Line command "state IP STATUS EXTRA ISNEAR [IP STATUS EXTRA ISNEAR ...]": pushes one state
        report (kind 9) with these entries on the reverse connection."""
        if not words or len(words) % 4:
            self.emit(event="command_error", line="state " + " ".join(words),
                      reason="state takes groups of IP STATUS EXTRA ISNEAR")
            return
        try:
            entries = [{"ip": words[i], "status": int(words[i + 1]), "extra": int(words[i + 2]),
                        "isNear": int(words[i + 3])} for i in range(0, len(words), 4)]
        except ValueError:
            self.emit(event="command_error", line="state " + " ".join(words), reason="numbers must be integers")
            return
        with self.lock:
            reverse = self.reverse
            self.push_cseq += 1
            cseq = self.push_cseq
        if reverse is None:
            self.emit(event="command_error", line="state " + " ".join(words), reason="no reverse connection")
            return
        raw = build_message("POST /corvex-streaming HTTP/1.1",
                            [("CSeq", str(cseq)), ("Content-Type", "application/plist+xml")],
                            streaming_body(state_frame(entries)))
        try:
            reverse.send(raw)
        except OSError as e:
            self.emit(event="command_error", line="state " + " ".join(words), reason=str(e))
            return
        self.emit(event="passth_pushed", conn=reverse.id, name="state", cseq=str(cseq), entries=entries)

    def handle(self, conn, msg) -> bool:
        if msg.method != "POST":
            return False
        if msg.path == "/passth-reverse":
            with self.lock:
                self.reverse = conn
            self.emit(event="passth_registered", conn=conn.id)
            conn.reply(msg)
            # Whatever the test asked for; our connect frame answers the
            # sender's own (kind 4) once it arrives.
            for name in self.push:
                self.push_frame(conn, name)
            return True
        if msg.path != "/corvex-streaming":
            return False
        event = dict(event="passth_frame", conn=conn.id)
        try:
            plist = plistlib.loads(msg.body) if msg.body else {}
            text = plist.get("data", "")
            event["length_ok"] = plist.get("length", 0) == len(text.encode("utf-8"))
            frame_head, frame_body = parse_frame(text)
            event.update(head=frame_head, body=frame_body)
            kind = frame_head.get("manifestType") if isinstance(frame_head, dict) else None
        except Exception as e:  # noqa: BLE001 - any unreadable frame is reported and answered
            event["error"] = str(e)
            kind = None
        self.emit(**event)
        conn.reply(msg)
        with self.lock:
            reverse = self.reverse
        if reverse is None:
            return True
        # Answers that a real receiver pushes back on the reverse connection.
        if kind == 11:
            self.push_frame(reverse, "reverse", rc_port=self.rc.listen(self.rc_port))
        elif kind == 10:
            self.push_frame(reverse, "list")
        elif kind == 4 and self.drop_reverse_after_connect:
            self.emit(event="passth_drop_reverse", conn=reverse.id)
            from .roles import drop
            drop(reverse)
        elif kind == 4 and msg.path not in conn.faults.status:
            self.push_frame(reverse, "connect")
        return True


def add_arguments(p):
    p.add_argument("--passth-push", action="append", metavar="NAME[,NAME...]",
                   help="frames to push on the reverse connection after registering it (after our connect "
                        "frame): " + ", ".join(PUSH_NAMES))
    p.add_argument("--passth-app-id", default="", help="appID of the pushed external-use frame")
    p.add_argument("--passth-rc-port", type=int, default=7100,
                   help="rcPort of the reverse-control answer (0: a free port); the receiver listens there once "
                        "it answered, see reverse_control.py")
    p.add_argument("--passth-sm", default=RECEIVER_SM,
                   help='"sm" of our connect frame: the passthrough kinds we support as KIND,VER;... '
                        '("none" leaves it out; without "8," we do not relay to extra receivers)')
    p.add_argument("--passth-drop-reverse", action="store_true",
                   help="close the reverse connection once the sender's connect frame was answered")
