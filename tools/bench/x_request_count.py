#!/usr/bin/python3
"""Counts the X requests, replies and events of each client of a display.

  x_request_count.py --display :N [--json OUT] -- COMMAND ...

Listens as a new display, forwards every client to :N, runs COMMAND with
DISPLAY set to the new display and, when it ends, prints per client the
count of each request (core requests and the extensions' minor requests by
name where known, by number otherwise), of each event sent to it, and the
bytes each way. It adds a hop to every request, so time nothing through it:
it tells what a client asks of the server, not what that costs.
"""

import argparse
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading

CORE = {1: "CreateWindow", 2: "ChangeWindowAttributes", 3: "GetWindowAttributes", 4: "DestroyWindow",
        8: "MapWindow", 12: "ConfigureWindow", 14: "GetGeometry", 15: "QueryTree", 16: "InternAtom",
        17: "GetAtomName", 18: "ChangeProperty", 20: "GetProperty", 38: "QueryPointer", 40: "TranslateCoordinates",
        43: "GetInputFocus", 53: "CreatePixmap", 54: "FreePixmap", 55: "CreateGC", 56: "ChangeGC", 60: "FreeGC",
        62: "CopyArea", 70: "PolyFillRectangle", 72: "PutImage", 73: "GetImage", 98: "QueryExtension",
        99: "ListExtensions", 127: "NoOperation"}
MINOR = {
    "MIT-SHM": {0: "QueryVersion", 1: "Attach", 2: "Detach", 3: "PutImage", 4: "GetImage"},
    "XFIXES": {0: "QueryVersion", 3: "SelectCursorInput", 4: "GetCursorImage", 25: "GetCursorImageAndName"},
    "DAMAGE": {0: "QueryVersion", 1: "Create", 2: "Destroy", 3: "Subtract", 4: "Add"},
    "RANDR": {0: "QueryVersion", 4: "SelectInput", 5: "GetScreenInfo", 8: "GetScreenResources",
              9: "GetOutputInfo", 42: "GetMonitors"},
    "XTEST": {0: "GetVersion", 2: "FakeInput"},
    "MIT-SCREEN-SAVER": {0: "QueryVersion", 5: "Suspend"},
    "BIG-REQUESTS": {0: "Enable"},
    "Composite": {0: "QueryVersion", 6: "NameWindowPixmap"},
}
EVENTS = {12: "Expose", 22: "ConfigureNotify", 28: "PropertyNotify", 35: "GenericEvent"}


def extensions(display):
    """{major opcode: name} and {first event: name} of the server's extensions (from xdpyinfo)."""
    out = subprocess.run(["xdpyinfo", "-display", display, "-queryExtensions"], capture_output=True, text=True).stdout
    majors, events = {}, {}
    for line in out.splitlines():
        line = line.strip()
        # "DAMAGE  (opcode: 143, base event: 91, base error: 152)"
        if "(opcode:" in line:
            name = line.split("(")[0].strip()
            fields = dict(part.strip().split(": ") for part in line.split("(", 1)[1].rstrip(")").split(","))
            majors[int(fields["opcode"])] = name
            if "base event" in fields:
                events[int(fields["base event"])] = name
    return majors, events


class Client:
    def __init__(self, number, majors, events):
        self.number, self.majors, self.events = number, majors, events
        self.requests, self.received = {}, {}
        self.bytes_up = self.bytes_down = 0
        self.up, self.down = bytearray(), bytearray()
        self.setup_sent = self.setup_replied = False
        self.order = "<"

    def _count(self, table, key):
        table[key] = table.get(key, 0) + 1

    def client_bytes(self, data):
        self.bytes_up += len(data)
        self.up += data
        if not self.setup_sent:
            if len(self.up) < 12:
                return
            self.order = "<" if self.up[0] == ord("l") else ">"
            name_len, data_len = struct.unpack(self.order + "HH", self.up[6:10])
            need = 12 + (name_len + 3) // 4 * 4 + (data_len + 3) // 4 * 4
            if len(self.up) < need:
                return
            del self.up[:need]
            self.setup_sent = True
        while len(self.up) >= 4:
            major, minor = self.up[0], self.up[1]
            length = struct.unpack(self.order + "H", self.up[2:4])[0] * 4
            if length == 0:  # BIG-REQUESTS: the length follows
                if len(self.up) < 8:
                    return
                length = struct.unpack(self.order + "I", self.up[4:8])[0] * 4
            if len(self.up) < length:
                return
            del self.up[:length]
            if major < 128:
                self._count(self.requests, CORE.get(major, "core %d" % major))
            else:
                ext = self.majors.get(major, "ext %d" % major)
                self._count(self.requests, "%s.%s" % (ext, MINOR.get(ext, {}).get(minor, minor)))

    def server_bytes(self, data):
        self.bytes_down += len(data)
        self.down += data
        if not self.setup_replied:
            if len(self.down) < 8:
                return
            need = 8 + struct.unpack(self.order + "H", self.down[6:8])[0] * 4
            if len(self.down) < need:
                return
            del self.down[:need]
            self.setup_replied = True
        while len(self.down) >= 32:
            kind = self.down[0] & 0x7F
            length = 32
            if kind in (1, 35):  # a reply or a generic event carries more words
                length += struct.unpack(self.order + "I", self.down[4:8])[0] * 4
            if len(self.down) < length:
                return
            del self.down[:length]
            if kind == 0:
                self._count(self.received, "error")
            elif kind == 1:
                self._count(self.received, "reply")
            else:
                base = max((b for b in self.events if b <= kind), default=None)
                name = EVENTS.get(kind) or ("%s+%d" % (self.events[base], kind - base) if base is not None and
                                            kind - base < 8 else "event %d" % kind)
                self._count(self.received, "event " + name)

    def summary(self):
        return {"client": self.number, "bytes_to_server": self.bytes_up, "bytes_from_server": self.bytes_down,
                "requests": dict(sorted(self.requests.items(), key=lambda kv: -kv[1])),
                "received": dict(sorted(self.received.items(), key=lambda kv: -kv[1]))}


def pump(client_sock, server_sock, client):
    socks = [client_sock, server_sock]
    try:
        while True:
            ready, _, _ = select.select(socks, [], [])
            for s in ready:
                data = s.recv(1 << 20)
                if not data:
                    return
                if s is client_sock:
                    client.client_bytes(data)
                    server_sock.sendall(data)
                else:
                    client.server_bytes(data)
                    client_sock.sendall(data)
    except OSError:
        pass
    finally:
        client_sock.close()
        server_sock.close()


def free_display():
    for n in range(600, 700):
        lock = "/tmp/.X%d-lock" % n
        try:
            fd = os.open(lock, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
        except FileExistsError:
            continue
        os.write(fd, b"%10d\n" % os.getpid())
        os.close(fd)
        if os.path.exists("/tmp/.X11-unix/X%d" % n):
            os.unlink(lock)
            continue
        return n, lock
    raise RuntimeError("no free display number in 600-699")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--display", required=True, help="the display to forward to")
    p.add_argument("--json", metavar="OUT", help="write the counts here as JSON")
    p.add_argument("command", nargs=argparse.REMAINDER)
    a = p.parse_args(argv)
    command = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not command:
        p.error("give a command to run")
    majors, events = extensions(a.display)
    target = "/tmp/.X11-unix/X" + a.display.lstrip(":").split(".")[0]
    number, lock = free_display()
    path = "/tmp/.X11-unix/X%d" % number
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(16)
    clients, threads = [], []

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX)
            server.connect(target)
            c = Client(len(clients), majors, events)
            clients.append(c)
            t = threading.Thread(target=pump, args=(conn, server, c), daemon=True)
            t.start()
            threads.append(t)

    threading.Thread(target=accept, daemon=True).start()
    try:
        status = subprocess.call(command, env=dict(os.environ, DISPLAY=":%d" % number))
    finally:
        listener.close()
        os.unlink(path)
        os.unlink(lock)
    for t in threads:
        t.join(timeout=5)
    result = [c.summary() for c in clients]
    if a.json:
        with open(a.json, "w") as f:
            json.dump(result, f, indent=1)
    for c in result:
        print("client %d: %d bytes to the server, %d from it" % (c["client"], c["bytes_to_server"],
                                                                 c["bytes_from_server"]))
        for k, v in list(c["requests"].items()) + list(c["received"].items()):
            print("  %-40s %d" % (k, v))
    return status


if __name__ == "__main__":
    sys.exit(main())
