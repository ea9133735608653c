"""A small HTTP/1.1 client over raw sockets, so tests control every byte."""

import socket
from dataclasses import dataclass, field

HOST = "127.0.0.1"
PORT = 47890
AUTHORITY = f"{HOST}:{PORT}"


@dataclass
class Response:
    status: int
    headers: dict = field(default_factory=dict)  # lower-case name -> list of values
    body: bytes = b""

    def header(self, name):
        values = self.headers.get(name, [])
        return values[0] if values else None


def connect(timeout=10.0):
    sock = socket.create_connection((HOST, PORT), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def encode(method, path, headers=None, body=b"", host=AUTHORITY):
    lines = [f"{method} {path} HTTP/1.1"]
    if host is not None:
        lines.append(f"Host: {host}")
    for name, value in (headers or {}).items():
        lines.append(f"{name}: {value}")
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class Reader:
    """Reads responses one after another from one connection."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed")
        self.buffer += chunk

    def read_response(self):
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        if status == 100:
            return self.read_response()
        length = int(headers.get("content-length", ["0"])[0])
        while len(self.buffer) < length:
            self._fill()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return Response(status, headers, body)


def exchange(sock, raw):
    sock.sendall(raw)
    return Reader(sock).read_response()


def request(method, path, headers=None, body=b"", timeout=10.0, host=AUTHORITY):
    with connect(timeout) as sock:
        return exchange(sock, encode(method, path, headers, body, host))


def start_body(path, arg):
    import json
    return json.dumps({"path": path, "arg": arg}).encode()


def outcome_while_sending(sock, raw, quiet=5.0):
    """Like outcome(), but reads while a thread sends, as clients that send
    large bodies do, so a reply sent before the body is taken is seen."""
    import threading

    def send():
        try:
            sock.sendall(raw)
        except OSError:
            pass
    sender = threading.Thread(target=send)
    sender.start()
    sock.settimeout(quiet)
    try:
        return first_status(sock)
    finally:
        sender.join()


def outcome(sock, raw, quiet=2.0):
    """Sends raw bytes; returns the first status the server answers with, or
    'closed' / 'no reply' when it closes or stays silent for `quiet` seconds."""
    sock.settimeout(quiet)
    return first_status(sock, lambda: sock.sendall(raw))


def first_status(sock, send=lambda: None):
    """Runs `send`, then reads the first reply's status; or says how the
    connection ended instead: 'closed', 'no reply' (the socket's time-out
    passed), 'closed (<reason>)'."""
    try:
        send()
        return Reader(sock).read_response().status
    except ConnectionError:
        return "closed"
    except socket.timeout:
        return "no reply"
    except OSError as e:
        return f"closed ({e.strerror or e})"
