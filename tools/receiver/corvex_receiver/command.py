"""The receiver's command-socket role for mirroring.

  GET /corvex-player-info          200 with a plist {atv, etv, htv}
  SETUP rtsp://HOST/SID            video set-up: 200 with {"streams": [{"type": 97, "data-port": P}]}
  SETUP rtsp://HOST/SID/audio      audio set-up: 200 with {"streams": [{"type": 96, "data-port": P}]}
  TEARDOWN rtsp://HOST/SID         200 with the torn-down streams

The data ports are a streams.StreamReceiver: the video port a TCP listener
whose streams are parsed, decrypted (key from the video SETUP's User-Agent,
IV from its "stream-time" value; a later SETUP applies to the next video
connection) and written to DIR/stream.h264, the audio port a UDP socket whose
RTP headers are checked. Every set-up and tear-down body is reported with
the property-list type of each value, so a test can tell integers from text.
"""

import plistlib
import socket
import threading

from . import streams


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


class Command:
    def __init__(self, args, emit):
        self.emit = emit
        self.host = args.host
        self.info = {"atv": args.player_atv, "etv": args.player_etv, "htv": args.player_htv}
        if args.player_display:
            w, _, h = args.player_display.partition("x")
            self.info["displays"] = [{"width": int(w), "height": int(h)}]
        self.stream_out = args.stream_out
        self.latency_log = args.latency_log
        self.client_agent = args.client_agent
        self.mask_byte = args.mask_byte
        self.video_rcvbuf = args.video_rcvbuf
        self.ports = None
        self.lock = threading.Lock()
        # The sender's event server, from the last video SETUP: (host, port).
        self.event_target = None

    def data_ports(self):
        with self.lock:
            if self.ports is None:
                self.ports = streams.StreamReceiver(
                    self.stream_out, client_agent=self.client_agent or streams.DEFAULT_CLIENT_AGENT,
                    mask=self.mask_byte, host=self.host, emit=self.emit, latency_log=self.latency_log,
                    video_rcvbuf=self.video_rcvbuf)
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
            if stype == 96 and self.ports is not None:
                self.ports.emit_audio_summary()
        else:
            ports = self.data_ports()
            if stype == 97:
                event_port = body.get("event-port")
                if isinstance(event_port, int) and not isinstance(event_port, bool):
                    with self.lock:
                        self.event_target = (conn.sock.getpeername()[0], event_port)
                # Set before the reply, so it is in force when the sender connects.
                stream_time = body.get("stream-time")
                ports.set_stream_time(str(stream_time) if stream_time is not None else None,
                                      self.client_agent or msg.header("User-Agent"))
                port = ports.video_port
            else:
                ports.new_audio_stream()
                port = ports.audio_port
            reply = {"streams": [{"type": stype, "data-port": port}]}
        conn.reply(msg, body=plistlib.dumps(reply, fmt=plistlib.FMT_XML), content_type="application/plist+xml")
        return True


    def control(self, line):
        """A line command from standard input: send-event TEXT, or one of
        streams.handle_command's."""
        words = line.strip().split(" ", 1)
        if words and words[0] == "send-event":
            self.send_event(words[1] if len(words) > 1 else "")
            return True
        return streams.handle_command(self.data_ports(), line, self.emit, report_event="stream_report")

    def send_event(self, text):
        """Connects to the event port of the last video SETUP (on the sender's
        address), sends the text as UTF-8 and closes; event_sent or command_error."""
        with self.lock:
            target = self.event_target
        if target is None or not 0 < target[1] < 65536:
            self.emit(event="command_error", line="send-event", reason="no video SETUP with an event port yet")
            return
        try:
            with socket.create_connection(target, timeout=5) as s:
                s.sendall(text.encode("utf-8"))
        except OSError as e:
            self.emit(event="command_error", line="send-event", reason=str(e))
            return
        self.emit(event="event_sent", host=target[0], port=target[1], bytes=len(text.encode("utf-8")))


def add_arguments(p):
    p.add_argument("--player-atv", type=int, default=1, help="atv of the player information")
    p.add_argument("--player-etv", type=int, default=1, help="etv of the player information")
    p.add_argument("--player-htv", type=int, default=1, help="htv of the player information (2: SRP pairing)")
    p.add_argument("--stream-out", metavar="DIR",
                   help="folder for stream.h264 and last.png of the mirror streams (default: a new temporary "
                        "folder, named in the listening event)")
    p.add_argument("--latency-log", metavar="FILE",
                   help="decode every picture as it arrives and append 'counter monotonic_ns' per picture "
                        "(the bench painter's counter)")
    p.add_argument("--client-agent", default=None,
                   help="key text of the key-frame key (default: the video SETUP's User-Agent)")
    p.add_argument("--video-rcvbuf", type=int, metavar="BYTES",
                   help="receive buffer of the video data port (small: pausing backs the sender up quickly)")
    p.add_argument("--player-display", metavar="WxH",
                   help='add "displays" with one display of this size to the player information')
    p.add_argument("--mask-byte", type=int, default=streams.DEFAULT_MASK_BYTE,
                   help="byte XORed into the key-frame key and IV")
