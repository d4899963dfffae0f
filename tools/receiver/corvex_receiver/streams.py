"""The receiver's mirror stream sinks, written from the stream layouts alone.

Video (TCP): every packet is a 128-byte little-endian header (payload length
at 0, packet type at 4: 01 00 06 01 codec, 00 00 00 00 frame) and a payload.
A codec payload is an avcC record (one SPS, one PPS); a frame payload is
NAL units each behind a 4-byte big-endian length. In a key frame the span
[5, 5 + n), n = ((L - 5) // 32) * 16, is AES-128-CBC encrypted, the chain
running on from one key frame to the next; key = MD5(client agent) and
IV = MD5(stream-time text), every byte XORed with the mask byte.

Audio (UDP): RTP, version 2, payload type 96, SSRC 0, sequence from 1 and
timestamps in steps of 480 (the first carries 960).

The sink rebuilds an Annex-B stream (written to a file for a person to look
at), and decode() hands it to ffmpeg to count the pictures and keep the last
one as PNG.

  python3 -m corvex_receiver.streams --stream-time T --out DIR   (listens; prints its ports)
"""

import collections
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from . import latency

HEADER_SIZE = 128
CODEC_TYPE = bytes([0x01, 0x00, 0x06, 0x01])
FRAME_TYPE = bytes(4)
START_CODE = b"\x00\x00\x00\x01"
DEFAULT_CLIENT_AGENT = "KXDeskbeam2,1/20.1"   # corvex.clientAgent
DEFAULT_MASK_BYTE = 0x5C                      # keyFrame.maskByte
DEFAULT_MAX_PAYLOAD = 64 << 20                # larger packets end the stream as malformed


class StreamError(Exception):
    pass


def key_frame_key_iv(client_agent, stream_time, mask=DEFAULT_MASK_BYTE):
    key = bytes(b ^ mask for b in hashlib.md5(client_agent.encode()).digest())
    iv = bytes(b ^ mask for b in hashlib.md5(stream_time.encode()).digest())
    return key, iv


def encrypted_span(length):
    """(start, n) of the encrypted part of a key-frame payload of this length."""
    n = int((length - 5) / 32) * 16 if length > 5 else 0
    return 5, max(n, 0)


class KeyFrameCipher:
    """The receiver's half of the chained key-frame cipher."""

    def __init__(self, client_agent, stream_time, mask=DEFAULT_MASK_BYTE):
        self.key, self.iv = key_frame_key_iv(client_agent, stream_time, mask)

    def _run(self, payload, iv, encrypt):
        start, n = encrypted_span(len(payload))
        if n == 0:
            return bytes(payload), iv
        c = Cipher(algorithms.AES(self.key), modes.CBC(iv))
        op = c.encryptor() if encrypt else c.decryptor()
        span = bytes(payload[start:start + n])
        out = op.update(span) + op.finalize()
        cipher_text = out if encrypt else span
        return bytes(payload[:start]) + out + bytes(payload[start + n:]), cipher_text[-16:]

    def trial_decrypt(self, payload):
        """(plain payload, next chain value) without moving the chain."""
        return self._run(payload, self.iv, encrypt=False)

    def decrypt(self, payload):
        plain, self.iv = self.trial_decrypt(payload)
        return plain

    def encrypt(self, payload):
        """The sender's side, for tests of this receiver."""
        out, self.iv = self._run(payload, self.iv, encrypt=True)
        return out


def split_nals(payload):
    """NAL units of a length-prefixed payload, or None when the lengths do not add up."""
    if not payload:
        return None
    nals, off = [], 0
    while off < len(payload):
        if off + 4 > len(payload):
            return None
        n = struct.unpack(">I", payload[off:off + 4])[0]
        off += 4
        if n == 0 or off + n > len(payload):
            return None
        nals.append(payload[off:off + n])
        off += n
    return nals


def nal_types(nals):
    return [nal[0] & 0x1F for nal in nals]


def parse_avcc(payload):
    """(sps, pps) of an avcC record with one SPS and one PPS."""
    if len(payload) < 11 or payload[0] != 1:
        raise StreamError("codec record: bad configuration version")
    if payload[5] & 0x1F != 1:
        raise StreamError("codec record: not exactly one SPS")
    s = struct.unpack(">H", payload[6:8])[0]
    if 8 + s + 3 > len(payload):
        raise StreamError("codec record: SPS runs past the payload")
    sps = payload[8:8 + s]
    if payload[8 + s] != 1:
        raise StreamError("codec record: not exactly one PPS")
    p = struct.unpack(">H", payload[9 + s:11 + s])[0]
    if 11 + s + p != len(payload):
        raise StreamError("codec record: PPS length does not match the payload")
    pps = payload[11 + s:11 + s + p]
    if not sps or not pps or sps[0] & 0x1F != 7 or pps[0] & 0x1F != 8:
        raise StreamError("codec record: NAL types are not SPS and PPS")
    if payload[1:4] != sps[1:4]:
        raise StreamError("codec record: profile and level differ from the SPS")
    return bytes(sps), bytes(pps)


class VideoStreamSink:
    """Parses one video stream and writes its pictures as Annex-B.

    The key-frame test: a payload whose first NAL (always plain) is an IDR
    slice is a key frame; one that starts with a non-IDR slice is not; for any
    other first NAL, the payload is a key frame when its decrypted form walks
    as NAL units and shows an IDR slice while its plain form does not.
    """

    def __init__(self, cipher=None, annexb_path=None, max_payload=DEFAULT_MAX_PAYLOAD, tap=None):
        self.cipher = cipher
        # tap.config(width, height) at every codec packet and tap.picture(annexb)
        # at every frame packet, in Annex-B with the parameter sets in front.
        self.tap = tap
        self.max_payload = max_payload
        self.out = open(annexb_path, "wb") if annexb_path else None
        self.buf = bytearray()
        self.codec_packets = 0
        self.frame_packets = 0
        self.key_frames = 0
        self.bytes = 0
        self.sizes = []             # (width, height) of every codec packet
        self.frame_header_sizes = set()
        self.header_times = collections.deque(maxlen=1000)   # (seconds, fraction) of the latest packets
        self.have_config = False
        self.error = None
        self.lock = threading.Lock()

    def close(self):
        if self.out:
            self.out.close()
            self.out = None

    def _write(self, data):
        if self.out:
            self.out.write(data)
            self.out.flush()

    def feed(self, data):
        with self.lock:
            self.bytes += len(data)
            self.buf += data
            while len(self.buf) >= HEADER_SIZE:
                length = struct.unpack("<I", self.buf[0:4])[0]
                if length > self.max_payload:
                    raise StreamError("payload length %d over the limit" % length)
                if len(self.buf) < HEADER_SIZE + length:
                    return
                header = bytes(self.buf[:HEADER_SIZE])
                payload = bytes(self.buf[HEADER_SIZE:HEADER_SIZE + length])
                del self.buf[:HEADER_SIZE + length]
                self._packet(header, payload)

    def _packet(self, header, payload):
        ptype = header[4:8]
        self.header_times.append(struct.unpack("<II", header[8:16])[::-1])
        if ptype == CODEC_TYPE:
            w, h = struct.unpack("<ff", header[16:24])
            if struct.unpack("<ff", header[40:48]) != (w, h) or struct.unpack("<f", header[56:60])[0] != w:
                raise StreamError("codec header: sizes disagree")
            sps, pps = parse_avcc(payload)
            self.sizes.append((w, h))
            self.codec_packets += 1
            self.have_config = True
            self._write(START_CODE + sps + START_CODE + pps)
            if self.tap:
                self.tap.config(w, h, START_CODE + sps + START_CODE + pps)
        elif ptype == FRAME_TYPE:
            self.frame_header_sizes.add(struct.unpack("<IIIIII", header[16:24] + header[40:48] + header[56:64]))
            self.frame_packets += 1
            plain = self._plain(payload)
            nals = split_nals(plain)
            if nals is None:
                raise StreamError("frame payload: NAL lengths do not add up")
            if self.have_config:
                annexb = b"".join(START_CODE + n for n in nals)
                self._write(annexb)
                if self.tap:
                    self.tap.picture(annexb)
        else:
            raise StreamError("unknown packet type %s" % ptype.hex())

    def _plain(self, payload):
        first = payload[4] & 0x1F if len(payload) > 4 else 0
        if first == 1 or self.cipher is None:
            self.key_frames += first == 5
            return payload
        if first == 5:
            self.key_frames += 1
            return self.cipher.decrypt(payload)
        plain_nals = split_nals(payload)
        trial, chain = self.cipher.trial_decrypt(payload)
        trial_nals = split_nals(trial)
        if trial_nals is not None and 5 in nal_types(trial_nals) and (
                plain_nals is None or 5 not in nal_types(plain_nals)):
            self.cipher.iv = chain
            self.key_frames += 1
            return trial
        return payload


class AudioStreamSink:
    """Checks the RTP headers of the audio datagrams."""

    def __init__(self):
        self.count = 0
        self.errors = []
        self.last_seq = None
        self.last_ts = None
        self.first = None
        self.out_of_order = 0

    def _error(self, text):
        if len(self.errors) < 100:
            self.errors.append(text)

    def feed(self, datagram):
        self.count += 1
        if len(datagram) < 12:
            self._error("datagram %d: shorter than an RTP header" % self.count)
            return
        b0, b1, seq, ts, ssrc = struct.unpack(">BBHII", datagram[:12])
        if b0 != 0x80:
            self._error("datagram %d: first byte %02x, not version 2 plain" % (self.count, b0))
        if b1 != 0x60:
            self._error("datagram %d: marker/payload type byte %02x, not 96" % (self.count, b1))
        if ssrc != 0:
            self._error("datagram %d: SSRC %d" % (self.count, ssrc))
        if len(datagram) == 12:
            self._error("datagram %d: no access unit" % self.count)
        if self.first is None:
            self.first = (seq, ts)
        elif (self.last_seq + 1) & 0xFFFF != seq or (self.last_ts + 480) & 0xFFFFFFFF != ts:
            self.out_of_order += 1
        self.last_seq, self.last_ts = seq, ts

    def summary(self):
        return {"datagrams": self.count, "first": list(self.first) if self.first else None,
                "out_of_order": self.out_of_order, "errors": self.errors[:10]}


def decode(annexb_path, png_path=None, ffmpeg="ffmpeg"):
    """Decodes the stream with ffmpeg: (pictures decoded, ffmpeg's error text)."""
    # passthrough: count each decoded picture once (no frames duplicated to a constant rate)
    cmd = [ffmpeg, "-nostdin", "-v", "error", "-f", "h264", "-i", annexb_path,
           "-map", "0:v", "-fps_mode", "passthrough", "-f", "framecrc", "-"]
    if png_path:
        cmd += ["-map", "0:v", "-fps_mode", "passthrough", "-update", "1", "-y", png_path]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    frames = sum(1 for line in r.stdout.splitlines() if line and not line.startswith("#"))
    return frames, r.stderr.strip()


class _LatencyTap:
    """Feeds one video stream's pictures to a live decoder that reads the bench counter back."""

    def __init__(self, log):
        self.log = log
        self.decoder = None
        self.size = None
        # The helper learns the size from each picture: start it with the
        # stream, so that its start-up (loading libavcodec takes about a
        # quarter of a second) is not counted in the first picture's latency.
        if latency.find_counter_decoder():
            self.decoder = latency.LiveDecoder(16, 16, self.log.picture, backend="helper")

    def config(self, w, h, parameter_sets):
        size = (int(w), int(h))
        if self.decoder is None or (self.size is not None and size != self.size):
            self.close()
            self.decoder = latency.LiveDecoder(size[0], size[1], self.log.picture)
        self.size = size
        self.decoder.feed(parameter_sets, end_of_picture=False)

    def picture(self, annexb):
        if self.decoder:
            self.decoder.feed(annexb)

    def close(self):
        if self.decoder:
            self.decoder.close()
            self.decoder = None


class _Connection:
    def __init__(self, sock, number):
        self.sock = sock
        self.number = number
        self.dropped = False


class StreamReceiver:
    """A video listener and an audio socket on the loopback, feeding the sinks.

    pause() stops reading the video stream (the sender's queue then grows, as
    behind a slow network); resume() reads again; drop() resets the open video
    connections and closes the audio socket, as a receiver that goes away (the
    next new_audio_stream() opens a fresh one). The stream time (key-frame IV)
    and client agent (key) in force when a video connection is accepted apply
    to that connection; set_stream_time() changes them for the next one.
    """

    def __init__(self, out_dir, stream_time=None, client_agent=DEFAULT_CLIENT_AGENT,
                 mask=DEFAULT_MASK_BYTE, host="127.0.0.1", emit=None, latency_log=None, video_rcvbuf=None):
        self.out_dir = out_dir
        os.makedirs(out_dir, exist_ok=True)
        self.host = host
        self.client_agent, self.mask = client_agent, mask
        self.stream_time = stream_time
        self.emit = emit or (lambda **e: None)
        self.lock = threading.Lock()
        self.video = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.video.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if video_rcvbuf:
            # Set before listen so accepted connections advertise a small
            # window: a paused reader then backs the sender up within seconds.
            self.video.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, video_rcvbuf)
        self.video.bind((host, 0))
        self.video.listen(4)
        self.reading = threading.Event()
        self.reading.set()
        self.sink = None
        self.conns = []
        self.audio_sink = AudioStreamSink()
        self.audio = None
        self.streams = 0
        self.closed = False
        self.latency = latency.LatencyLog(latency_log) if latency_log else None
        self._open_audio()
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def video_port(self):
        return self.video.getsockname()[1]

    @property
    def audio_port(self):
        a = self.audio
        return a.getsockname()[1] if a else 0

    @property
    def annexb_path(self):
        return os.path.join(self.out_dir, "stream.h264")

    def set_stream_time(self, stream_time, client_agent=None):
        with self.lock:
            self.stream_time = stream_time
            if client_agent:
                self.client_agent = client_agent

    def pause(self):
        self.reading.clear()

    def resume(self):
        self.reading.set()

    def drop(self):
        """Resets every open video connection and closes the audio socket; returns how many were open."""
        with self.lock:
            conns = [c for c in self.conns if not c.dropped]
            audio, self.audio = self.audio, None
        for c in conns:
            c.dropped = True
            try:
                # A reset, not an orderly close: the sender's next write fails.
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if audio:
            audio.close()
            self.emit_audio_summary()
        return len(conns)

    def new_audio_stream(self):
        """A fresh in-order check for the next audio stream; reopens the socket after a drop."""
        with self.lock:
            self.audio_sink = AudioStreamSink()
            if self.audio is None and not self.closed:
                self._open_audio()

    def emit_audio_summary(self):
        self.emit(event="audio", **self.audio_sink.summary())

    def _open_audio(self):
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.bind((self.host, 0))
        # Large enough for a burst of access units while a report decodes.
        a.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        a.settimeout(0.2)
        self.audio = a
        threading.Thread(target=self._datagrams, args=(a,), daemon=True).start()

    def _accept(self):
        while True:
            try:
                s, _ = self.video.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(s,), daemon=True).start()

    def _read(self, s):
        with self.lock:
            self.streams += 1
            conn = _Connection(s, self.streams)
            self.conns.append(conn)
            stream_time, agent = self.stream_time, self.client_agent
            previous = self.sink
        if previous is not None:
            with previous.lock:
                previous.close()   # one stream.h264 at a time: the newest stream writes it
        cipher = KeyFrameCipher(agent, stream_time, self.mask) if stream_time else None
        tap = _LatencyTap(self.latency) if self.latency else None
        sink = VideoStreamSink(cipher, self.annexb_path, tap=tap)
        self.sink = sink
        self.emit(event="video_stream_connected", stream=conn.number, stream_time=stream_time)
        with s:
            while not conn.dropped:
                if not self.reading.wait(0.1):
                    continue
                try:
                    data = s.recv(1 << 16)
                except OSError:
                    break
                if not data:
                    break
                try:
                    sink.feed(data)
                except StreamError as e:
                    sink.error = str(e)
                    self.emit(event="video_stream_error", error=str(e))
                    break
        with sink.lock:
            sink.close()
        if tap:
            tap.close()
        with self.lock:
            self.conns.remove(conn)
        self.emit(event="video_stream_closed", stream=conn.number, bytes=sink.bytes, frames=sink.frame_packets,
                  codec=sink.codec_packets, key_frames=sink.key_frames, error=sink.error, dropped=conn.dropped)

    def _datagrams(self, sock):
        while True:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                if self.audio is not sock:
                    return
                continue
            except OSError:
                return
            sink = self.audio_sink
            sink.feed(data)
            if sink.count == 1:
                first = sink.first or [None, None]
                self.emit(event="audio_datagram", bytes=len(data), seq=first[0], timestamp=first[1])

    def wait_for(self, frames=0, datagrams=0, timeout=20.0):
        """Waits until the newest video stream has that many frame packets and the audio that many datagrams."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if (self.sink.frame_packets if self.sink else 0) >= frames and self.audio_sink.count >= datagrams:
                return True
            time.sleep(0.01)
        return False

    def close(self):
        with self.lock:
            self.closed = True
            audio, self.audio = self.audio, None
        for s in (self.video, audio):
            if s is None:
                continue
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def report(self, png=True):
        sink = self.sink
        audio = self.audio_sink.summary()
        out = {"video_streams": self.streams, "audio": audio, "errors": []}
        if sink:
            out.update(bytes=sink.bytes, codec_packets=sink.codec_packets, frame_packets=sink.frame_packets,
                       key_frames=sink.key_frames, sizes=sink.sizes, error=sink.error)
            png_path = os.path.join(self.out_dir, "last.png") if png else None
            frames, err = decode(self.annexb_path, png_path)
            out.update(decoded=frames, decode_errors=err[:2000], stream=self.annexb_path,
                       last_picture=png_path if frames and png_path and os.path.exists(png_path) else None)
            if sink.error:
                out["errors"].append(sink.error)
            if err:
                out["errors"].append("decoder: " + err[:500])
        out["errors"] += audio["errors"]
        if self.latency:
            out["latency"] = {"log": self.latency.path, "pictures": self.latency.pictures,
                              "unreadable": self.latency.unreadable}
        return out


def handle_command(receiver, line, emit, report_event="report"):
    """One line command on standard input; False ends the loop.

      pause | pause-video      stop reading the video stream (the sender's queue grows)
      resume | resume-video    read again
      drop | drop-video        reset the video connections and close the audio socket
      report [FRAMES [DATAGRAMS]]
                               wait up to 20 s for that many frame packets (newest stream) and
                               audio datagrams, then decode and emit one report event
      quit                     end
    """
    words = line.split()
    cmd = words[0] if words else ""
    if cmd in ("pause", "pause-video"):
        receiver.pause()
        emit(event="video_paused")
    elif cmd in ("resume", "resume-video"):
        receiver.resume()
        emit(event="video_resumed")
    elif cmd in ("drop", "drop-video"):
        n = receiver.drop()
        emit(event="video_dropped", connections=n)
    elif cmd == "report":
        try:
            want = [int(w) for w in words[1:3]] + [0, 0]
        except ValueError:
            emit(event="command_error", line=line.strip(), reason="counts must be integers")
            return True

        def run():
            waited = receiver.wait_for(want[0], want[1])
            emit(event=report_event, complete=waited, **receiver.report())

        threading.Thread(target=run, daemon=True).start()
    elif cmd == "quit":
        return False
    elif cmd:
        emit(event="command_error", line=line.strip(), reason="unknown command")
    return True


def main(argv=None):
    import argparse
    p = argparse.ArgumentParser(prog="corvex_receiver.streams")
    p.add_argument("--out", required=True)
    p.add_argument("--stream-time", default=None)
    p.add_argument("--client-agent", default=DEFAULT_CLIENT_AGENT)
    p.add_argument("--mask-byte", type=int, default=DEFAULT_MASK_BYTE)
    p.add_argument("--latency-log", default=None, help="write 'counter monotonic_ns' per decoded picture")
    a = p.parse_args(argv)
    lock = threading.Lock()

    def emit(**e):
        with lock:
            print(json.dumps(e), flush=True)

    r = StreamReceiver(a.out, a.stream_time, a.client_agent, a.mask_byte, emit=emit, latency_log=a.latency_log)
    emit(event="listening", video_port=r.video_port, audio_port=r.audio_port)
    for line in sys.stdin:
        if not handle_command(r, line, emit):
            break
    r.close()


if __name__ == "__main__":
    main()
