"""Loopback Corvex receiver: the tests' peer and a demo target.

Listens on a Corvex control port, accepts any number of connections (one
thread each), cuts plain messages and, once a connection has paired,
encrypted frames, and answers the sender's requests:

  POST /corvex-connect     200 (the JSON body is checked and reported)
  POST /corvex-feedback    200
  POST /corvex-disconnect  200
  POST /corvex-setup       pairing step 1 (Ed25519/X25519 or SRP)
  POST /corvex-verify      pairing steps 2 and 3; the ciphers start after step 3
  POST /corvex-echo        200 with the request's body and Content-Type (tests)
  anything else            404

Fault switches (see --help) change replies per path. Every event is printed
on standard output as one JSON object per line, so a test can follow what
the receiver saw. With --exit-with-stdin the process ends when its standard
input closes, so a crashed test leaves no receiver behind.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import socketserver
import struct
import sys
import tempfile
import threading
import time

from . import tlv
from .framing import Cutter, FramingError, build_frame, build_message, parse_message
from . import roles
from .pairing import ECDH_FAULTS, FAULTS, SRP_FAULTS, EcdhReceiver, PairingError, SrpReceiver

_print_lock = threading.Lock()


def emit(**event):
    with _print_lock:
        try:
            sys.stdout.write(json.dumps(event, sort_keys=True) + "\n")
            sys.stdout.flush()
        except (BrokenPipeError, ValueError):
            # The launcher stopped listening (a test ending): nobody is left to tell.
            pass


def _path_map(items, convert=str):
    out = {}
    for item in items or []:
        path, _, value = item.partition("=")
        out[path] = convert(value)
    return out


class Faults:
    def __init__(self, args):
        self.status = _path_map(args.status)
        self.withhold = set(args.withhold or [])
        self.close_on = set(args.close_on or [])
        self.push_request = set(args.push_request or [])
        self.content_length = _path_map(args.content_length)
        self.raw_reply = _path_map(args.raw_reply)
        self.reply_body = _path_map(args.reply_body)
        self.tamper_tag = args.tamper_tag
        self.frame_length = args.frame_length
        self.rtsp = args.rtsp
        self.trickle = args.trickle
        self.pair_fault = args.pair_fault


class Connection:
    counter = 0
    counter_lock = threading.Lock()

    def __init__(self, sock, config):
        with Connection.counter_lock:
            Connection.counter += 1
            self.id = Connection.counter
        self.sock = sock
        self.config = config
        self.faults = config.faults
        self.cutter = Cutter()
        self.send_cipher = None
        self.recv_cipher = None
        self.pairing = None
        self.variant = None
        self.tampered = False
        self.send_lock = threading.Lock()

    # --- sending -------------------------------------------------------
    def send(self, raw: bytes):
        with self.send_lock:
            if self.send_cipher is not None:
                cipher, tag = self.send_cipher.encrypt(raw)
                if self.faults.tamper_tag and not self.tampered:
                    self.tampered = True
                    tag = bytes([tag[0] ^ 0x01]) + tag[1:]
                raw = build_frame(cipher, tag)
                if self.faults.frame_length is not None and not self.tampered:
                    self.tampered = True
                    raw = struct.pack("<i", self.faults.frame_length) + raw[4:]
            if self.faults.trickle:
                for i in range(len(raw)):
                    self.sock.sendall(raw[i:i + 1])
                    time.sleep(0.0005)
            else:
                self.sock.sendall(raw)

    def reply(self, msg, code=200, reason=None, headers=None, body=b"", content_type=None):
        path = msg.path
        if path in self.faults.status:
            spec = self.faults.status[path]
            code_text, _, reason_text = spec.partition(":")
            code = int(code_text)
            reason = reason_text or None
            body = b""
            content_type = None
        if path in self.faults.reply_body:
            with open(self.faults.reply_body[path], "rb") as f:
                body = f.read()
            content_type = "application/x-apple-binary-plist" if body.startswith(b"bplist") else "application/json"
        reason = reason or http.client.responses.get(code, "Unknown")
        proto = "RTSP/1.0" if self.faults.rtsp else "HTTP/1.1"
        hdrs = [("CSeq", msg.header("CSeq") or "0"), ("Server", "KXReferenceReceiver/1.0")]
        if content_type:
            hdrs.append(("Content-Type", content_type))
        hdrs += headers or []
        raw = build_message("%s %d %s" % (proto, code, reason), hdrs, body)
        if path in self.faults.content_length:
            head, _, rest = raw.partition(b"Content-Length: ")
            _, _, tail = rest.partition(b"\r\n")
            raw = head + b"Content-Length: " + self.faults.content_length[path].encode() + b"\r\n" + tail
        if path in self.faults.raw_reply:
            raw = self.faults.raw_reply[path].encode("utf-8").decode("unicode_escape").encode("latin-1")
        self.send(raw)
        emit(event="reply", conn=self.id, path=path, status=code, encrypted=self.send_cipher is not None)

    # --- receiving -----------------------------------------------------
    def run(self):
        emit(event="accepted", conn=self.id)
        if not self.config.roles.accept(self):
            self.sock.close()
            emit(event="closed", conn=self.id)
            return
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                self.cutter.feed(data)
                if not self.drain():
                    break
        except (ConnectionError, OSError):
            pass
        except FramingError as e:
            emit(event="framing_error", conn=self.id, reason=str(e))
        finally:
            try:
                self.sock.close()
            except OSError:
                pass
            self.config.roles.closed(self)
            emit(event="closed", conn=self.id)

    def drain(self) -> bool:
        while True:
            encrypted = self.recv_cipher is not None
            if encrypted:
                frame = self.cutter.next_frame()
                if frame is None:
                    return True
                raw, ok = self.recv_cipher.decrypt(*frame)
                if not ok:
                    emit(event="bad_tag", conn=self.id)
                    return False
            else:
                raw = self.cutter.next_plain()
                if raw is None:
                    return True
            msg = parse_message(raw)
            if not self.handle(msg, encrypted):
                return False
            self.config.roles.after(self, msg)

    def handle(self, msg, encrypted) -> bool:
        if not msg.is_request:
            emit(event="response", conn=self.id, status=msg.status, line=msg.start_line,
                 cseq=msg.header("CSeq"), encrypted=encrypted)
            return True
        event = dict(event="request", conn=self.id, method=msg.method, path=msg.path,
                     cseq=msg.header("CSeq"), encrypted=encrypted, body_length=len(msg.body),
                     headers={k: v for k, v in msg.headers})
        if msg.path == "/corvex-connect":
            try:
                event["json"] = json.loads(msg.body.decode("utf-8"))
            except ValueError:
                event["json_error"] = True
        emit(**event)
        path = msg.path
        if path in self.faults.close_on or msg.method in self.faults.close_on:
            emit(event="closing", conn=self.id, path=path)
            self.sock.shutdown(socket.SHUT_RDWR)
            return False
        if path in self.faults.withhold or msg.method in self.faults.withhold:
            emit(event="withheld", conn=self.id, path=path)
            return True
        if path in self.faults.push_request:
            self.send(build_message("POST /corvex-event HTTP/1.1", [("CSeq", "1")]))
            emit(event="pushed_request", conn=self.id)
        if self.config.roles.handle(self, msg):
            pass
        elif path in ("/corvex-connect", "/corvex-feedback", "/corvex-disconnect"):
            self.reply(msg)
        elif path == "/corvex-echo":
            self.reply(msg, body=msg.body, content_type=msg.header("Content-Type"))
        elif path in ("/corvex-setup", "/corvex-verify"):
            self.pair_step(msg)
        else:
            self.reply(msg, 404)
        return True

    def pair_step(self, msg):
        if msg.path == "/corvex-setup":
            self.pairing = None
            try:
                header = tlv.parse(msg.body).get(0, b"")
            except Exception:  # noqa: BLE001 - any unreadable body is refused below
                header = b""
            fault = self.config.pair_fault
            if len(header) > 1 and header[1] == SrpReceiver.METHOD:
                self.pairing = SrpReceiver(screen_code=self.config.screen_code,
                                           fault=fault if fault in SRP_FAULTS else None)
                self.variant = "srp"
            else:
                self.pairing = EcdhReceiver(fault=fault if fault in ECDH_FAULTS else None)
                self.variant = "ecdh"
        if self.pairing is None:
            self.reply(msg, 400)
            return
        try:
            body = self.pairing.handle(msg.body)
        except (PairingError, ValueError, KeyError) as e:
            emit(event="pair_failed", conn=self.id, path=msg.path, reason=str(e))
            self.pairing = None
            self.reply(msg, 400)
            return
        self.reply(msg, body=body, content_type="application/octet-stream")
        if self.pairing.send is not None:
            self.send_cipher = self.pairing.send
            self.recv_cipher = self.pairing.receive
            emit(event="paired", conn=self.id, variant=self.variant,
                 password_mode=getattr(self.pairing, "password_mode", None))
            self.pairing = None


class Config:
    def __init__(self, args):
        self.faults = Faults(args)
        self.screen_code = args.screen_code
        self.pair_fault = args.pair_fault
        self.roles = roles.Roles(args, emit)


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Connection(self.request, self.server.config).run()


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def parser():
    p = argparse.ArgumentParser(prog="corvex_receiver", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="Corvex port (0: any free port, printed)")
    p.add_argument("--screen-code", default="", help="screen code for the SRP pairing")
    p.add_argument("--status", action="append", metavar="PATH=CODE[:REASON]",
                   help="answer requests to PATH with this status (e.g. /corvex-setup=453)")
    p.add_argument("--withhold", action="append", metavar="PATH",
                   help="never answer requests to PATH (or with the method PATH, e.g. TEARDOWN)")
    p.add_argument("--close-on", action="append", metavar="PATH",
                   help="close the connection on a request to PATH (or with the method PATH)")
    p.add_argument("--push-request", action="append", metavar="PATH",
                   help="send the sender a request of our own before answering PATH")
    p.add_argument("--content-length", action="append", metavar="PATH=TEXT",
                   help="write TEXT as the Content-Length value of the reply to PATH")
    p.add_argument("--raw-reply", action="append", metavar="PATH=BYTES",
                   help="answer PATH with these bytes (backslash escapes allowed) instead of a reply")
    p.add_argument("--reply-body", action="append", metavar="PATH=FILE",
                   help="answer PATH with FILE's bytes as the body (a binary property list, else JSON)")
    p.add_argument("--tamper-tag", action="store_true", help="flip a bit of the first encrypted frame's tag")
    p.add_argument("--frame-length", type=int, metavar="N",
                   help="write N as the length field of the first encrypted frame")
    p.add_argument("--rtsp", action="store_true", help="answer with RTSP/1.0 status lines")
    p.add_argument("--trickle", action="store_true", help="write replies one byte at a time")
    p.add_argument("--exit-with-stdin", action="store_true",
                   help="end when standard input closes (for test launchers); either way, standard input "
                        "takes line commands: pause-video, resume-video, drop-video, report [FRAMES [DATAGRAMS]], quit")
    p.add_argument("--pair-fault", choices=sorted(FAULTS),
                   help="break the pairing in one way: " + "; ".join("%s: %s" % kv for kv in sorted(FAULTS.items())))
    roles.add_arguments(p)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    # A folder made here for a launcher's run goes with the run; one named by
    # hand, or made for a run by hand, stays for a person to look at.
    temporary_out = None
    if not args.stream_out:
        args.stream_out = tempfile.mkdtemp(prefix="corvex-receiver-")
        if args.exit_with_stdin:
            temporary_out = args.stream_out

    def leave(*_):
        if temporary_out:
            shutil.rmtree(temporary_out, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, leave)
    server = _Server((args.host, args.port), _Handler)
    server.config = Config(args)
    emit(event="listening", host=args.host, port=server.server_address[1], pid=os.getpid(),
         stream_out=args.stream_out)

    def read_stdin():
        # Line commands (see streams.handle_command); with --exit-with-stdin
        # the end of the input ends the receiver.
        try:
            for line in sys.stdin:
                if not server.config.roles.control(line):
                    leave()
        except (OSError, ValueError):
            pass
        if args.exit_with_stdin:
            leave()

    threading.Thread(target=read_stdin, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
