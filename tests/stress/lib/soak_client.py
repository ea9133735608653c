"""One process of soak clients: THREADS clients, alternately HTTP/1.1 and
HTTP/2, each doing random ping/logs/start/stop until the deadline. Prints
counts of answered requests, failures (wrong status or no answer) and the
slowest answer, as JSON."""

import json
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from lib import http1  # noqa: E402

OPS = [("GET", "/ping")] * 4 + [("GET", "/logs")] * 3 + [("POST", "/start")] * 2 + [("POST", "/stop")] * 2


class H1:
    def __init__(self):
        self.sock = http1.connect(timeout=10)
        self.reader = http1.Reader(self.sock)

    def request(self, method, path, body):
        self.sock.sendall(http1.encode(method, path, body=body))
        return self.reader.read_response().status


class H2:
    def __init__(self):
        import h2.config
        import h2.connection
        import h2.events
        self.events = h2.events
        self.sock = http1.connect(timeout=10)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())

    def request(self, method, path, body):
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, [(":method", method), (":scheme", "http"), (":path", path),
                                        (":authority", http1.AUTHORITY)], end_stream=not body)
        if body:
            self.conn.send_data(stream, body, end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        status = None
        while True:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("closed")
            for e in self.conn.receive_data(data):
                if isinstance(e, self.events.ResponseReceived):
                    status = int(dict(e.headers)[b":status"])
                elif isinstance(e, self.events.DataReceived):
                    self.conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                elif isinstance(e, self.events.StreamEnded) and e.stream_id == stream:
                    self.sock.sendall(self.conn.data_to_send())
                    return status
                elif isinstance(e, (self.events.StreamReset, self.events.ConnectionTerminated)):
                    raise ConnectionError(str(e))
            self.sock.sendall(self.conn.data_to_send())


def client(index, deadline, start_body, totals, lock):
    rng = random.Random(index)
    answered, failures, slowest, errors = 0, 0, 0.0, []
    protocol, method, path = ("h2" if index % 2 else "h1"), "", "(connect)"
    try:
        conn = H2() if index % 2 else H1()
        while time.monotonic() < deadline:
            method, path = rng.choice(OPS)
            began = time.monotonic()
            status = conn.request(method, path, start_body if path == "/start" else b"")
            slowest = max(slowest, time.monotonic() - began)
            answered += 1
            if status != 200:
                failures += 1
                errors.append(f"{method} {path} -> {status}")
    except Exception as e:  # the connection broke or hung: one failure, the client ends
        failures += 1
        errors.append(f"{protocol} {method} {path} after {answered} requests: {type(e).__name__}: {e} "
                      f"at {time.strftime('%H:%M:%S')}")
    with lock:
        totals["answered"] += answered
        totals["failures"] += failures
        totals["slowest_s"] = max(totals["slowest_s"], slowest)
        totals["errors"] += errors[:3]


def main():
    first, count, seconds, child, actions = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
    deadline = time.monotonic() + seconds
    body = http1.start_body(child, actions)
    totals, lock = {"answered": 0, "failures": 0, "slowest_s": 0.0, "errors": []}, threading.Lock()
    threads = [threading.Thread(target=client, args=(first + i, deadline, body, totals, lock)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    json.dump(totals, sys.stdout)


if __name__ == "__main__":
    main()
