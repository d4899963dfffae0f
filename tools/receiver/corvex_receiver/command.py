"""The receiver's command-socket role for mirroring.

  GET /corvex-player-info          200 with a plist {atv, etv, htv}
  SETUP rtsp://HOST/SID            video set-up: 200 with {"streams": [{"type": 97, "data-port": P}]}
  SETUP rtsp://HOST/SID/audio      audio set-up: 200 with {"streams": [{"type": 96, "data-port": P}]}
  TEARDOWN rtsp://HOST/SID         200 with the torn-down streams

The video data port is a TCP listener and the audio data port a UDP socket
that count what arrives; every set-up and tear-down body is reported with the
property-list type of each value, so a test can tell integers from text.
"""

import plistlib
import socket
import threading


def _type_name(v):
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, int):
        return "integer"
    if isinstance(v, float):
        return "real"
    if isinstance(v, str):
        return "string"
    if isinstance(v, dict):
        return {k: _type_name(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_type_name(x) for x in v]
    return type(v).__name__


class _DataPorts:
    def __init__(self, host, emit):
        self.emit = emit
        self.video = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.video.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.video.bind((host, 0))
        self.video.listen(4)
        self.audio = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.audio.bind((host, 0))
        threading.Thread(target=self._accept, daemon=True).start()
        threading.Thread(target=self._datagrams, daemon=True).start()

    def _accept(self):
        while True:
            try:
                s, _ = self.video.accept()
            except OSError:
                return
            threading.Thread(target=self._drain, args=(s,), daemon=True).start()

    def _drain(self, s):
        total = 0
        self.emit(event="video_stream_connected")
        with s:
            while True:
                try:
                    data = s.recv(65536)
                except OSError:
                    break
                if not data:
                    break
                total += len(data)
        self.emit(event="video_stream_closed", bytes=total)

    def _datagrams(self):
        first = True
        while True:
            try:
                data = self.audio.recv(65536)
            except OSError:
                return
            if first:
                self.emit(event="audio_datagram", bytes=len(data))
                first = False


class Command:
    def __init__(self, args, emit):
        self.emit = emit
        self.host = args.host
        self.info = {"atv": args.player_atv, "etv": args.player_etv, "htv": args.player_htv}
        self.ports = None
        self.lock = threading.Lock()

    def data_ports(self):
        with self.lock:
            if self.ports is None:
                self.ports = _DataPorts(self.host, self.emit)
            return self.ports

    def handle(self, conn, msg) -> bool:
        if msg.method == "GET" and msg.path == "/corvex-player-info":
            conn.reply(msg, body=plistlib.dumps(self.info, fmt=plistlib.FMT_XML),
                       content_type="application/plist+xml")
            return True
        if msg.method not in ("SETUP", "TEARDOWN") or not (msg.path or "").startswith("rtsp://"):
            return False
        try:
            body = plistlib.loads(msg.body) if msg.body else None
        except Exception:  # noqa: BLE001 - reported, answered 400
            body = None
        rest = msg.path[len("rtsp://"):]
        host, _, path = rest.partition("/")
        event = dict(event="rtsp", conn=conn.id, method=msg.method, host=host, path=path,
                     content_type=msg.header("Content-Type"))
        if isinstance(body, dict):
            event.update(body=body, types=_type_name(body))
        self.emit(**event)
        streams = body.get("streams") if isinstance(body, dict) else None
        if not isinstance(streams, list) or not streams or not isinstance(streams[0], dict):
            conn.reply(msg, 400)
            return True
        stype = streams[0].get("type")
        if msg.method == "TEARDOWN":
            reply = {"streams": [{"type": stype}]}
        else:
            ports = self.data_ports()
            port = ports.video.getsockname()[1] if stype == 97 else ports.audio.getsockname()[1]
            reply = {"streams": [{"type": stype, "data-port": port}]}
        conn.reply(msg, body=plistlib.dumps(reply, fmt=plistlib.FMT_XML), content_type="application/plist+xml")
        return True


def add_arguments(p):
    p.add_argument("--player-atv", type=int, default=1, help="atv of the player information")
    p.add_argument("--player-etv", type=int, default=1, help="etv of the player information")
    p.add_argument("--player-htv", type=int, default=1, help="htv of the player information (2: SRP pairing)")
