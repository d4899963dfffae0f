#!/usr/bin/python3
"""HTTP stand-in for the cast services the framework talks to: the report
service, the IM-server lookup, the load-balancing service's monitor-action
endpoint, the cast service's directory (cast-code lookup with its signing
token, receiver search, administrator login, guest mode) and a receiver's
guest-mode switch and client-information report, plus a few plain endpoints
the HTTP client's tests use.

The cast-service answers are scriptable per test: POST /_control with
{"cast": {"<endpoint>": answer}} where the endpoint is one of codeAuth,
likeEQdata, visitorAuth, setGuestMode, pushSettings, reportclientinfo and the
answer a JSON object sent as it is, or {"_raw": text, "_http": status} for a
body that is not JSON; null restores the default answer.

Standard library only. Binds to 127.0.0.1 on a free port and prints
"PORT <n>" on its first output line. Everything it receives is recorded and
can be read back as JSON from GET /_records.

The report service's query is read the way the service reads it: "v" plain,
"s" percent-decoded once, unscrambled with the shared column order (a keyed
columnar transposition: the columns of the original text, each read top to
bottom, were written in the order of their ranks), split into key=value pairs
and each piece percent-decoded once more.
"""
import argparse
import hashlib
import json
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, unquote

CAST_ENDPOINTS = {
    "/apicode/codeAuth": "codeAuth",
    "/apicode/likeEQdata": "likeEQdata",
    "/apicode/visitorAuth": "visitorAuth",
    "/apicode/setGuestMode": "setGuestMode",
    "/conference/pushSettings": "pushSettings",
}
REPORT_CLIENT_INFO = "/tv/app/reportclientinfo"
ADMIN = ("admin", "p@ss&=+ 中文")
ADMIN_TOKEN = "TOKEN-5f1d0c"

REPORT_PATHS = {"/logins", "/logouts", "/alives", "/service", "/push",
                "/mirror", "/conn", "/relation", "/adreport"}


def unscramble(text, order):
    """Inverse of the columnar transposition; None for an unusable order."""
    width = len(order)
    ranks = [ord(ch) - ord("0") for ch in order]
    if width == 0 or sorted(ranks) != list(range(width)) or not text:
        return None
    n = len(text)
    rows = n // width + 1
    grid = [[None] * width for _ in range(rows)]
    pos = 0
    for rank in range(width):
        col = ranks.index(rank)
        for row in range(rows):
            if row * width + col >= n:
                break
            grid[row][col] = text[pos]
            pos += 1
    return "".join(ch for row in grid for ch in row if ch is not None)


def split_query(raw):
    pairs = []
    for piece in raw.split("&") if raw else []:
        key, sep, value = piece.partition("=")
        pairs.append([key, value if sep else None])
    return pairs


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.records = []
        self.monitor_answer = {"mode": "status", "status": 200}
        self.im_server = args.im_server
        self.cast_answers = {}

    def add(self, record):
        with self.lock:
            record["seq"] = len(self.records)
            self.records.append(record)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KXStub/1.0"

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    @property
    def state(self):
        return self.server.state

    def body(self, limit=1 << 20):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(min(length, limit)) if length > 0 else b""

    def answer(self, status=200, payload=b"", content_type="application/json"):
        if isinstance(payload, (dict, list)):
            payload = json.dumps(payload).encode()
        elif isinstance(payload, str):
            payload = payload.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    def split(self):
        path, _, query = self.path.partition("?")
        return path, query

    def cast_default(self, endpoint, fields):
        if endpoint == "codeAuth":
            return {"status": 201, "msg": "unknown code"}
        if endpoint == "likeEQdata":
            return {"status": 200, "msg": "ok", "data": {"total": 0, "pages": 0, "rows": []}}
        if endpoint == "visitorAuth":
            if (fields.get("username"), fields.get("password")) == ADMIN:
                return {"status": 200, "msg": "ok", "data": {"token": ADMIN_TOKEN}}
            return {"status": 401, "msg": "wrong user name or password"}
        if endpoint == "reportclientinfo":
            return {"status": 200, "mac": "5a:c3:0e:00:00:01"}
        return {"status": 200, "msg": "ok"}

    def cast(self, endpoint, query):
        """One cast-service or receiver request: recorded, then answered."""
        fields = dict(parse_qsl(query, keep_blank_values=True))
        record = {"kind": "cast", "endpoint": endpoint, "method": self.command, "path": self.path.partition("?")[0],
                  "query": query, "fields": fields,
                  "headers": {k.lower(): v for k, v in self.headers.items()},
                  "body_length": int(self.headers.get("Content-Length") or 0)}
        if endpoint == "codeAuth":
            signed = "%s_%s_%s" % (self.state.args.signing_prefix, fields.get("code", ""), fields.get("t", ""))
            record["token_ok"] = fields.get("token") == hashlib.md5(signed.encode()).hexdigest()
        self.state.add(record)
        if endpoint == "codeAuth" and not record["token_ok"]:
            self.answer(200, {"status": 403, "msg": "signature mismatch"})
            return
        with self.state.lock:
            answer = self.state.cast_answers.get(endpoint)
        if answer is None:
            answer = self.cast_default(endpoint, fields)
        if isinstance(answer, dict) and "_raw" in answer:
            self.answer(int(answer.get("_http", 200)), answer["_raw"], "text/html")
        else:
            self.answer(200, answer)

    def do_GET(self):
        path, query = self.split()
        if path.endswith(REPORT_CLIENT_INFO):
            self.cast("reportclientinfo", query)
        elif path in REPORT_PATHS:
            self.report(path, query)
        elif path == "/Author/GetImServer":
            params = {k: (unquote(v) if v is not None else None) for k, v in split_query(query)}
            self.state.add({"kind": "imlookup", "path": path, "query": query, "fields": params})
            data = {"server": self.state.im_server} if self.state.im_server else {}
            self.answer(200, {"status": 200, "msg": "ok", "data": data})
        elif path == "/_records":
            with self.state.lock:
                self.answer(200, list(self.state.records))
        elif path == "/_slow":
            params = dict(split_query(query))
            time.sleep(min(int(params.get("ms") or 0), 10000) / 1000.0)
            self.answer(200, {"slow": True})
        elif path == "/_big":
            params = dict(split_query(query))
            self.answer(200, b"x" * min(int(params.get("n") or 0), 64 << 20), "text/plain")
        elif path == "/_redirect":
            params = dict(split_query(query))
            self.send_response(302)
            self.send_header("Location", unquote(params.get("to") or "/"))
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.echo(b"")

    def do_POST(self):
        path, query = self.split()
        # A scripted answer may be large (a test's flood of text); what the
        # code under test sends stays within 1 MiB.
        data = self.body(64 << 20 if path == "/_control" else 1 << 20)
        if path in CAST_ENDPOINTS:
            self.cast(CAST_ENDPOINTS[path], query)
        elif path == "/Monitor3rd":
            self.monitor(data)
        elif path == "/_reset":
            with self.state.lock:
                self.state.records.clear()
            self.answer(200, {})
        elif path == "/_control":
            settings = json.loads(data or b"{}")
            with self.state.lock:
                if "monitor" in settings:
                    self.state.monitor_answer = settings["monitor"]
                if "im_server" in settings:
                    self.state.im_server = settings["im_server"]
                for endpoint, answer in (settings.get("cast") or {}).items():
                    self.state.cast_answers[endpoint] = answer
            self.answer(200, {})
        else:
            self.echo(data)

    def do_PUT(self):
        self.echo(self.body())

    def echo(self, data):
        path, query = self.split()
        self.answer(200, {
            "method": self.command,
            "path": path,
            "query": query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": data.decode("latin-1"),
        })

    def report(self, path, query):
        params = split_query(query)
        record = {"kind": "report", "path": path, "query": query, "params": params}
        keys = [k for k, _ in params]
        if keys == ["v", "s"]:
            scrambled = unquote(params[1][1] or "")
            plain = unscramble(scrambled, self.state.args.column_order)
            record["v"] = params[0][1]
            record["plain"] = plain
            if plain is not None:
                record["pairs"] = [[unquote(k), unquote(v) if v is not None else None]
                                   for k, v in split_query(plain)]
        else:
            record["pairs"] = params
        record["fields"] = {k: v for k, v in record.get("pairs", [])}
        self.state.add(record)
        self.answer(200, {"status": 200})

    def monitor(self, data):
        record = {"kind": "monitor", "path": "/Monitor3rd", "raw": data.decode("utf-8", "replace"),
                  "headers": {k.lower(): v for k, v in self.headers.items()}}
        try:
            record["json"] = json.loads(data)
        except ValueError:
            record["json"] = None
        self.state.add(record)
        with self.state.lock:
            answer = dict(self.state.monitor_answer)
        mode = answer.get("mode")
        if mode == "raw":
            self.answer(int(answer.get("http", 200)), answer.get("body", ""), "text/html")
        elif mode == "empty":
            self.answer(200, b"", "application/json")
        elif mode == "nostatus":
            self.answer(200, {"msg": "no status here"})
        else:
            self.answer(int(answer.get("http", 200)), {"status": answer.get("status", 200), "msg": "stub"})


class StubServer(ThreadingHTTPServer):
    request_queue_size = 128  # many clients at once must not wait for SYN retries

    def handle_error(self, request, client_address):
        pass  # clients that hang up early (size limits, time-outs) are expected


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--column-order", default="")
    parser.add_argument("--im-server", default="")
    parser.add_argument("--signing-prefix", default="QUANDELKX",
                        help="the cast-code lookup's signing prefix (the client's castService.signingPrefix)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (any loopback address)")
    parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--max-seconds", type=float, default=600.0,
                        help="exit on our own after this long, so a lost stub never lingers")
    args = parser.parse_args()

    server = StubServer((args.host, args.port), Handler)
    server.daemon_threads = True
    server.state = State(args)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    timer = threading.Timer(args.max_seconds, lambda: server.shutdown())
    timer.daemon = True
    timer.start()
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except (KeyboardInterrupt, SystemExit):
        pass


if __name__ == "__main__":
    main()
