"""The receiver's roles beyond the connect socket and the pairing: the
passthrough channel, the command socket, and switches that refuse or drop a
connection by its number (1 is the first connection accepted)."""

import json
import plistlib
import socket
import threading

from . import command, passthrough, player


def drop(conn):
    """Closes a connection from any thread; its reader then ends it."""
    try:
        conn.sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


class Roles:
    def __init__(self, args, emit):
        self.emit = emit
        self.passth = passthrough.Passthrough(args, emit)
        self.command = command.Command(args, emit)
        self.player = player.Player(args, emit)
        self.open = set()
        self.open_lock = threading.Lock()
        self.refuse = set(args.refuse_conn or [])
        self.drop_after = {}
        for item in args.drop_conn_after or []:
            n, _, path = item.partition("=")
            self.drop_after[int(n)] = path

    def accept(self, conn) -> bool:
        """NO closes the connection at once."""
        if conn.id in self.refuse:
            self.emit(event="refused", conn=conn.id)
            return False
        with self.open_lock:
            self.open.add(conn)
        return True

    def handle(self, conn, msg) -> bool:
        """YES when one of these roles answered the request."""
        return (self.passth.handle(conn, msg) or self.command.handle(conn, msg) or self.player.handle(conn, msg)
                or self.cast_order(conn, msg))

    def cast_order(self, conn, msg) -> bool:
        """POST /corvex-cast: an order (stop, client information) as a property-list body;
        reported as cast_order and answered 200 with {result: "ok", stage: the order's stage}."""
        if msg.method != "POST" or msg.path != "/corvex-cast":
            return False
        event = dict(event="cast_order", conn=conn.id, content_type=msg.header("Content-Type"),
                     headers={k: v for k, v in msg.headers})
        try:
            body = plistlib.loads(msg.body) if msg.body else None
            json.dumps(body)
            event["body"] = body
        except Exception as e:  # noqa: BLE001 - any unreadable body is reported as such
            event["body_error"] = str(e)
        self.emit(**event)
        # The answer carries a small dictionary, which an RTSP-style answer (--rtsp) hands to the sender.
        stage = str(body.get("stage", "")) if isinstance(event.get("body"), dict) else ""
        conn.reply(msg, body=plistlib.dumps({"result": "ok", "stage": stage}, fmt=plistlib.FMT_XML),
                   content_type="application/plist+xml")
        return True

    def after(self, conn, msg):
        """Runs once a request has been answered."""
        if msg.is_request and self.drop_after.get(conn.id) == msg.path:
            self.emit(event="dropping", conn=conn.id, path=msg.path)
            drop(conn)

    def closed(self, conn):
        with self.open_lock:
            self.open.discard(conn)
        self.passth.closed(conn)
        self.player.closed(conn)

    def control(self, line) -> bool:
        """A line command from standard input; False ends the receiver.

          state IP STATUS EXTRA ISNEAR [...]   push a state report (kind 9) on the reverse connection
          drop-all                             close every open connection (the receiver goes away)
          rc-send HEX [CUTS], rc-close         reverse-control frames (see reverse_control.py)
        """
        if self.passth.rc.control(line) or self.player.control(line):
            return True
        words = line.split()
        if words and words[0] == "state":
            self.passth.push_state(words[1:])
            return True
        if words and words[0] == "drop-all":
            with self.open_lock:
                conns = list(self.open)
            for conn in conns:
                drop(conn)
            self.emit(event="dropped_all", connections=len(conns))
            return True
        return self.command.control(line)


def add_arguments(p):
    passthrough.add_arguments(p)
    command.add_arguments(p)
    player.add_arguments(p)
    p.add_argument("--refuse-conn", action="append", type=int, metavar="N",
                   help="close the Nth accepted connection at once")
    p.add_argument("--drop-conn-after", action="append", metavar="N=PATH",
                   help="close the Nth connection after answering its request to PATH")
