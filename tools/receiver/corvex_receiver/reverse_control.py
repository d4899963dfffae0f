"""The receiver's reverse-control port.

Once the receiver has answered a reverse-control request (passthrough kind
11) it listens on the port its answer names (rcPort; with --passth-rc-port 0
a free port, which the answer then carries) and accepts the sender's
reverse-control connections. Nothing is read from them: a line command
streams frames of touches and pinches to every connected sender.

  rc-send HEX [CUTS]         send the bytes (one word of hex digits) whole, or
                             in pieces cut at CUTS (comma-separated byte
                             offsets, or "each" for every byte), each piece
                             its own write with a short pause between them
  rc-close                   close every reverse-control connection

Events: rc_listening (port), rc_listen_error, rc_connected (conn),
rc_sent (bytes, pieces, conns), rc_closed (conn).
"""

import socket
import threading
import time

PIECE_PAUSE = 0.02


class ReverseControl:
    def __init__(self, emit):
        self.emit = emit
        self.lock = threading.Lock()
        self.server = None
        self.port = None
        self.conns = {}
        self.counter = 0

    def listen(self, wanted_port, host="127.0.0.1"):
        """The port to announce; the listener is up before the answer goes out."""
        with self.lock:
            if self.server is not None and wanted_port in (0, self.port):
                return self.port
            if self.server is not None:
                self.server.close()
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((host, wanted_port))
                s.listen(8)
            except OSError as e:
                s.close()
                self.server = None
                self.emit(event="rc_listen_error", port=wanted_port, reason=str(e))
                return wanted_port
            self.server = s
            self.port = s.getsockname()[1]
        self.emit(event="rc_listening", port=self.port)
        threading.Thread(target=self._accept, args=(s,), daemon=True).start()
        return self.port

    def _accept(self, server):
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.counter += 1
                cid = self.counter
                self.conns[cid] = conn
            self.emit(event="rc_connected", conn=cid)
            threading.Thread(target=self._watch, args=(cid, conn), daemon=True).start()

    def _watch(self, cid, conn):
        # Senders send nothing; a read returns when the connection ends.
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        with self.lock:
            known = self.conns.pop(cid, None)
        if known is not None:
            self.emit(event="rc_closed", conn=cid)

    def send(self, data, offsets):
        cuts = [0] + sorted(o for o in offsets if 0 < o < len(data)) + [len(data)]
        pieces = [data[a:b] for a, b in zip(cuts, cuts[1:]) if b > a]
        with self.lock:
            conns = list(self.conns.items())
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(PIECE_PAUSE)
            for _, c in conns:
                try:
                    c.sendall(piece)
                except OSError:
                    pass
        self.emit(event="rc_sent", bytes=len(data), pieces=len(pieces), conns=[cid for cid, _ in conns])

    def close_all(self):
        with self.lock:
            conns = list(self.conns.items())
            self.conns.clear()
        for cid, c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
                c.close()
            except OSError:
                pass
            self.emit(event="rc_closed", conn=cid)

    def control(self, line):
        """True when the line was a reverse-control command (handled here)."""
        words = line.split()
        if not words or words[0] not in ("rc-send", "rc-close"):
            return False
        if words[0] == "rc-close":
            self.close_all()
            return True
        try:
            if len(words) not in (2, 3):
                raise ValueError("usage: rc-send HEX [OFFSET,OFFSET,...|each]")
            data = bytes.fromhex(words[1])
            if len(words) == 2:
                cut = []
            elif words[2] == "each":
                cut = list(range(1, len(data)))
            else:
                cut = [int(o) for o in words[2].split(",") if o]
        except ValueError as e:
            self.emit(event="command_error", line=line.strip(), reason=str(e))
            return True
        self.send(data, cut)
        return True
