"""HTTP/2 by hand: frames built byte for byte (for floods and broken input)
and a reader thread that counts what the server sends back."""

import socket
import struct
import threading

import hpack

from lib import http1

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
CANCEL, PROTOCOL_ERROR = 0x8, 0x1


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def settings(pairs=()):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def ping(data=b"12345678", ack=False):
    return frame(PING, ACK if ack else 0, 0, data)


def rst_stream(stream, code=CANCEL):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", code))


def request_headers(path="/ping", method="GET", extra=()):
    return [(":method", method), (":scheme", "http"), (":path", path),
            (":authority", http1.AUTHORITY)] + list(extra)


def header_block(headers):
    # A fresh encoder each time and no indexing, so one block can be sent on
    # any stream any number of times.
    encoder = hpack.Encoder()
    return encoder.encode([hpack.NeverIndexedHeaderTuple(n, v) for n, v in headers], huffman=False)


class Connection:
    """A raw h2c connection; a reader thread drains and tallies server frames
    and answers the server's SETTINGS with an ACK."""

    def __init__(self, send_preface=True, timeout=10.0, reading=True):
        self.sock = http1.connect(timeout)
        self.sock.settimeout(None)
        self.lock = threading.Lock()
        self.counts = {}
        self.rst_codes = {}
        self.statuses = {}  # stream -> :status of its reply
        self.goaway = None
        self.closed = threading.Event()
        self.received_bytes = 0
        self._decoder = hpack.Decoder()
        self._decoder.max_allowed_table_size = 1 << 16
        self._thread = None
        if reading:
            self._thread = threading.Thread(target=self._read, daemon=True)
            self._thread.start()
        if send_preface:
            self.send(PREFACE + settings())

    def send(self, data):
        with self.lock:
            self.sock.sendall(data)

    def try_send(self, data):
        try:
            self.send(data)
            return True
        except OSError:
            return False

    def _read(self):
        buf, block = b"", b""
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    break
                self.received_bytes += len(chunk)
                buf += chunk
                while len(buf) >= 9:
                    length = int.from_bytes(buf[:3], "big")
                    if len(buf) < 9 + length:
                        break
                    kind, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                    payload, buf = buf[9:9 + length], buf[9 + length:]
                    self.counts[kind] = self.counts.get(kind, 0) + 1
                    if kind == RST_STREAM and len(payload) == 4:
                        code = int.from_bytes(payload, "big")
                        self.rst_codes[code] = self.rst_codes.get(code, 0) + 1
                    elif kind == GOAWAY and len(payload) >= 8:
                        self.goaway = int.from_bytes(payload[4:8], "big")
                    elif kind == SETTINGS and not flags & ACK:
                        self.try_send(frame(SETTINGS, ACK, 0))
                    elif kind in (HEADERS, CONTINUATION):
                        block += self._strip_padding(kind, flags, payload)
                        if flags & END_HEADERS:
                            fields = dict(self._decoder.decode(block))
                            block = b""
                            if ":status" in fields:
                                self.statuses[stream] = int(fields[":status"])
        except OSError:
            pass
        finally:
            self.closed.set()

    @staticmethod
    def _strip_padding(kind, flags, payload):
        if kind != HEADERS:
            return payload
        start, end = 0, len(payload)
        if flags & 0x8:  # PADDED
            start, end = 1, len(payload) - payload[0]
        if flags & 0x20:  # PRIORITY
            start += 5
        return payload[start:end]

    def wait_closed(self, seconds):
        return self.closed.wait(seconds)

    def count(self, kind):
        return self.counts.get(kind, 0)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if self._thread:
            self._thread.join(5)


def get(path="/ping", headers=(), timeout=10.0):
    """One GET over a fresh h2c connection. Returns (status, headers dict, body)."""
    return request(request_headers(path, extra=headers), timeout=timeout)


def request(fields, body=b"", timeout=10.0):
    """One request with exactly these header fields (pseudo-headers included,
    not validated, so broken ones can be sent) over a fresh h2c connection
    through the h2 library. Returns (status, headers dict, body); a reset
    stream or a GOAWAY raises ConnectionError naming its error code."""
    import h2.config
    import h2.connection
    import h2.events

    sock = http1.connect(timeout)
    try:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, header_encoding="utf-8", validate_outbound_headers=False))
        conn.initiate_connection()
        stream = conn.get_next_available_stream_id()
        conn.send_headers(stream, list(fields), end_stream=not body)
        if body:
            conn.send_data(stream, body, end_stream=True)
        sock.sendall(conn.data_to_send())
        status, reply_headers, reply_body = None, {}, b""
        while True:
            data = sock.recv(65536)
            if not data:
                raise ConnectionError("closed before the reply ended")
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    reply_headers = dict(event.headers)
                    status = int(reply_headers[":status"])
                elif isinstance(event, h2.events.DataReceived):
                    reply_body += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, stream)
                elif isinstance(event, h2.events.StreamEnded):
                    return status, reply_headers, reply_body
                elif isinstance(event, h2.events.StreamReset):
                    raise ConnectionError(f"stream reset, error code {event.error_code}")
                elif isinstance(event, h2.events.ConnectionTerminated):
                    raise ConnectionError(f"GOAWAY, error code {event.error_code}")
            sock.sendall(conn.data_to_send())
    finally:
        sock.close()
