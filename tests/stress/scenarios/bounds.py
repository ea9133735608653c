"""Scenario 7: the service bounded under abuse.

Unfinished request heads held open by hundreds of clients; unfinished start
bodies of nearly 1 MiB over hundreds of HTTP/1.1 and h2c connections; one
HTTP/2 connection with hundreds of unfinished start streams, and one whose /logs
replies can never be sent; HEAD over both protocols; starts whose clients give
up while their files are hashed; and a new client when the service is out of
descriptors."""

import fcntl
import os
import select
import socket
import statistics
import struct
import termios
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

from lib import h2raw, http1
from lib.service import RssSampler

HEAD_BUDGET_MIB = 16         # unfinished heads, all connections together
FIRST_BUFFER_KIB = 8         # each head's first read buffer, outside the budget
BODY_BUDGET_MIB = 64         # start bodies being received, all connections and both protocols together
MAX_BODY = 1 << 20           # the largest start body; one held whole charges this much
H2_BUDGET_MIB = 4            # bodies held and replies unsent, per HTTP/2 connection
MAX_STREAMS = 100            # concurrent HTTP/2 streams per connection
SLACK_MIB = 8                # allocator and bookkeeping
LOG_LINE = 64_000            # bytes per log line when the log is filled
DESCRIPTOR_LIMIT = 64
REFUSED_STREAM = 0x7


def wait_until(predicate, seconds):
    """Polls `predicate` until it holds or `seconds` pass (a hang guard)."""
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.02)
    return predicate()


def unsent(sock):
    """Bytes this socket wrote that the peer has not read yet."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def unfinished_heads(ctx, svc):
    count = 100 if ctx.fast else 500
    rss0, sampler = svc.rss_kib(), RssSampler(svc)
    socks = []
    head = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nX-Pad: " + b"a" * 400_000
    try:
        for _ in range(count):
            s = http1.connect()
            s.setblocking(False)
            try:
                s.send(head)
            except BlockingIOError:
                pass
            socks.append(s)
        # Every head is taken by the service (read, or refused and read away).
        wait_until(lambda: all(unsent(s) == 0 for s in socks), 60)
        peak = sampler.finish()
        refused = 0
        for s in socks:
            s.setblocking(True)
            s.settimeout(0.2)
            try:
                refused += s.recv(64).startswith(b"HTTP/1.1 503 ")
            except OSError:
                pass
        served = http1.request("GET", "/ping").status == 200
        growth = (peak - rss0) / 1024
        bound = HEAD_BUDGET_MIB + count * 2 * FIRST_BUFFER_KIB / 1024 + SLACK_MIB
        closed = "not waited for (fast run)"
        all_closed = True
        if not ctx.fast:
            # The request time limit (30 s from each head's first byte) ends them all.
            for s in socks:
                s.settimeout(None)
            never = 0
            deadline = time.monotonic() + 60
            for s in socks:
                try:
                    s.settimeout(max(0.1, deadline - time.monotonic()))
                    while s.recv(65536):
                        pass
                except socket.timeout:
                    never += 1
                except OSError:
                    pass
            all_closed = never == 0
            closed = f"{count - never} of {count} closed by the service within 60 s"
        ok = growth <= bound and refused > 0 and served and all_closed
        ctx.row(f"{count} clients each send 400,000 bytes of a request head and stop",
                f"RSS growth <= {bound:.0f} MiB (the {HEAD_BUDGET_MIB} MiB budget, {2 * FIRST_BUFFER_KIB} KiB "
                f"a connection, {SLACK_MIB} MiB); heads past the budget refused (503); a new client served; "
                "every one closed once the 30 s request limit has passed (full run)",
                f"RSS +{growth:.1f} MiB; {refused} refused with 503; new client "
                f"{'served' if served else 'NOT served'}; {closed}", ok)
    finally:
        for s in socks:
            s.close()


def hold_bodies(h1_count, h2_count):
    """Clients that each send a start body of 1 MiB - 1 byte, announced as
    1 MiB, and never its last byte: h1_count over HTTP/1.1, h2_count over h2c
    (one stream each), mixed. Returns (held, refused, HTTP/1.1 sockets, h2c
    connections) once the service has read every byte sent and answered the
    refused ones (503, REFUSED_STREAM)."""
    piece = b" " * (MAX_BODY - 1)
    head = (f"POST /start HTTP/1.1\r\nHost: {http1.AUTHORITY}\r\nContent-Length: {MAX_BODY}\r\n\r\n").encode()
    block = h2raw.header_block(h2raw.request_headers("/start", method="POST"))
    stream_head = h2raw.frame(h2raw.HEADERS, h2raw.END_HEADERS, 1, block)
    stream_body = b"".join(h2raw.frame(h2raw.DATA, 0, 1, piece[at:at + 16384]) for at in range(0, len(piece), 16384))
    socks, conns = [], []
    every = max(1, (h1_count + h2_count) // max(1, h2_count))
    while len(socks) < h1_count or len(conns) < h2_count:
        if len(conns) < h2_count and (len(socks) + len(conns)) % every == 0:
            conn = h2raw.Connection()
            conn.send(stream_head + stream_body)
            conns.append(conn)
        else:
            s = http1.connect(30)
            s.sendall(head + piece)
            socks.append(s)
    wait_until(lambda: all(unsent(s) == 0 for s in socks), 30)

    def refused_now():
        count = sum(c.rst_codes.get(REFUSED_STREAM, 0) for c in conns)
        for s in socks:
            try:
                count += s.recv(13, socket.MSG_PEEK | socket.MSG_DONTWAIT).startswith(b"HTTP/1.1 503 ")
            except (BlockingIOError, OSError):
                pass
        return count
    total = h1_count + h2_count
    # All that the budget cannot hold are refused; a hang guard when it holds more.
    wait_until(lambda: refused_now() >= total - BODY_BUDGET_MIB, 10)
    refused = refused_now()
    return total - refused, refused, socks, conns


def unfinished_bodies(ctx, svc):
    h1_count, h2_count = (100, 10) if ctx.fast else (400, 40)
    rss0, fds0, sampler = svc.rss_kib(), svc.fd_count(), RssSampler(svc)
    socks, conns = [], []
    try:
        held, refused, socks, conns = hold_bodies(h1_count, h2_count)
        peak = sampler.finish()
        served = http1.request("GET", "/ping").status == 200
        # Every client vanishes mid-body; then as many bodies are held again
        # as before: nothing of the first ones stayed charged.
        for c in socks + conns:
            c.close()
        wait_until(lambda: svc.fd_count() <= fds0, 30)  # the service has closed its side of each
        held_again, _, socks, conns = hold_bodies(h1_count, h2_count)
    finally:
        for c in socks + conns:
            c.close()
    growth = (peak - rss0) / 1024
    connections = h1_count + h2_count
    bound = BODY_BUDGET_MIB + connections * 2 * FIRST_BUFFER_KIB / 1024 + SLACK_MIB
    ok = growth <= bound and 0 < held <= BODY_BUDGET_MIB and held_again == held and refused > 0 and served
    ctx.row(f"{h1_count} HTTP/1.1 and {h2_count} h2c clients each send 1 MiB - 1 byte of a 1 MiB start body and "
            "stop; they all leave, and as many come again",
            f"bodies held <= the {BODY_BUDGET_MIB} MiB budget ({BODY_BUDGET_MIB} of 1 MiB), the rest refused (503, "
            f"REFUSED_STREAM); RSS growth <= {bound:.0f} MiB (the budget, {2 * FIRST_BUFFER_KIB} KiB a connection, "
            f"{SLACK_MIB} MiB); a new client served; the second wave holds as many as the first",
            f"{held} held, {refused} refused; RSS +{growth:.1f} MiB; new client {'served' if served else 'NOT served'}; "
            f"second wave {held_again} held", ok)


def post_start_streams(ctx, svc):
    """400 start streams on one connection, each sending its body and never
    ending it, through a client that keeps to flow control."""
    streams, body_each = 400, (128 << 10) if ctx.fast else (1 << 20)
    rss0, sampler = svc.rss_kib(), RssSampler(svc)
    sock = http1.connect(30)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    refused, opened, sent, reset_codes = 0, [], {}, {}
    fields = h2raw.request_headers("/start", method="POST")
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            # Open as many streams as the server allows, then feed their bodies.
            while len(opened) + refused < streams:
                try:
                    stream = conn.get_next_available_stream_id()
                    conn.send_headers(stream, fields)
                    opened.append(stream)
                    sent[stream] = 0
                except h2.exceptions.TooManyStreamsError:
                    break
            for stream in list(opened):
                window = min(conn.local_flow_control_window(stream), 16384, body_each - sent[stream])
                if window > 0:
                    conn.send_data(stream, b" " * window)
                    sent[stream] += window
            sock.sendall(conn.data_to_send())
            if all(sent[s] >= body_each for s in opened) and len(opened) + refused >= streams:
                break
            readable, _, _ = select.select([sock], [], [], 0.05)
            if readable:
                data = sock.recv(1 << 16)
                if not data:
                    break
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.StreamReset):
                        reset_codes[event.error_code] = reset_codes.get(event.error_code, 0) + 1
                        if event.stream_id in opened:
                            opened.remove(event.stream_id)
                        refused += 1
                sock.sendall(conn.data_to_send())
        peak = sampler.finish()
    finally:
        sock.close()
    growth = (peak - rss0) / 1024
    bound = H2_BUDGET_MIB + SLACK_MIB
    held = sum(min(sent[s], body_each) for s in opened)
    ok = growth <= bound and held <= (H2_BUDGET_MIB << 20) and svc.answers()
    ctx.row(f"one h2c connection, {streams} POST /start streams each sending {body_each >> 10} KiB of body "
            "and never ending it (flow control kept)",
            f"at most {MAX_STREAMS} open at once (SETTINGS_MAX_CONCURRENT_STREAMS); bodies held <= "
            f"{H2_BUDGET_MIB} MiB, the streams past it reset (REFUSED_STREAM); RSS growth <= {bound} MiB",
            f"{len(opened)} streams left open holding {held / 1048576:.1f} MiB; resets {dict(reset_codes)}; "
            f"RSS +{growth:.1f} MiB", ok)


def fill_log(ctx):
    """The log full of 100 lines of LOG_LINE bytes (6.4 MB), from a child."""
    line = "x" * LOG_LINE
    r = http1.request("POST", "/start", body=http1.start_body(
        ctx.child_exe, f"actions:--repeat 100 --stderr {line}\\n"))
    if r.status != 200 or r.body:
        raise RuntimeError(f"the log filler did not start: {r.status} {r.body[:200]!r}")
    wait_until(lambda: len(http1.request("GET", "/logs").body) >= 100 * LOG_LINE, 30)


def logs_on_zero_window(ctx, svc):
    fill_log(ctx)
    log_mib = len(http1.request("GET", "/logs").body) / 1048576
    rss0, sampler = svc.rss_kib(), RssSampler(svc)
    conn = h2raw.Connection(send_preface=False)
    conn.send(h2raw.PREFACE + h2raw.settings([(0x4, 0)]))  # SETTINGS_INITIAL_WINDOW_SIZE 0
    block = h2raw.header_block(h2raw.request_headers("/logs"))
    conn.send(b"".join(h2raw.frame(h2raw.HEADERS, h2raw.END_STREAM | h2raw.END_HEADERS, s, block)
                       for s in range(1, 200, 2)))
    wait_until(lambda: len(conn.statuses) + sum(conn.rst_codes.values()) >= 100, 30)
    peak = sampler.finish()
    answered, resets = len(conn.statuses), dict(conn.rst_codes)
    conn.close()
    growth = (peak - rss0) / 1024
    bound = H2_BUDGET_MIB + log_mib + SLACK_MIB
    ok = growth <= bound and answered + sum(resets.values()) == 100 and svc.answers()
    ctx.row(f"100 GET /logs streams on one h2c connection whose window is 0, the log holding {log_mib:.1f} MiB",
            f"replies held up to the {H2_BUDGET_MIB} MiB budget (plus the one that passes it), the other streams "
            f"reset (REFUSED_STREAM); RSS growth <= {bound:.0f} MiB",
            f"{answered} answered (their bodies waiting), resets {resets}; RSS +{growth:.1f} MiB", ok)
    http1.request("POST", "/stop")


def head_requests(ctx, svc):
    digest = http1.request("GET", "/ping").body
    with http1.connect() as sock:
        sock.sendall(http1.encode("HEAD", "/ping") + http1.encode("GET", "/ping"))
        reader = http1.Reader(sock)
        # A reply to HEAD has no body: read its head alone.
        while b"\r\n\r\n" not in reader.buffer:
            reader._fill()
        head, reader.buffer = reader.buffer.split(b"\r\n\r\n", 1)
        after = reader.read_response()
    lines = head.decode("latin-1").split("\r\n")
    fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    h1_ok = lines[0].startswith("HTTP/1.1 405 ") and fields.get("content-length") == "23" \
        and fields.get("allow") == "GET" and after.status == 200 and after.body == digest
    try:
        status, headers, body = h2raw.request(h2raw.request_headers("/ping", method="HEAD"))
        h2_text = f"{status}, content-length {headers.get('content-length')}, allow {headers.get('allow')!r}, " \
                  f"{len(body)} body bytes"
        h2_ok = status == 405 and headers.get("content-length") == "23" and headers.get("allow") == "GET" \
            and body == b""
    except ConnectionError as e:
        h2_text, h2_ok = f"failed: {e}", False
    ctx.row("HEAD /ping then GET /ping on one HTTP/1.1 connection; HEAD /ping over h2c",
            "405 with Content-Length 23 (the body it would have had), Allow: GET and no body on both; "
            "the GET after it on the same connection answered 200 with the digest",
            f"HTTP/1.1: {lines[0]}, content-length {fields.get('content-length')}, allow {fields.get('allow')!r}, "
            f"then {after.status} {'digest' if after.body == digest else after.body[:40]!r}; h2c: {h2_text}",
            h1_ok and h2_ok)


def stop_latencies(count):
    latencies = []
    for _ in range(count):
        began = time.perf_counter()
        if http1.request("POST", "/stop", timeout=60).status != 200:
            raise RuntimeError("stop not answered with 200")
        latencies.append((time.perf_counter() - began) * 1000)
    return latencies


def abandoned_hashes(ctx, svc):
    size = (256 << 20) if ctx.fast else (1 << 30)
    workdir = ctx.workdir()
    files = []
    for i in range(4):
        path = os.path.join(workdir, f"sparse-{i}")
        with open(path, "wb") as f:
            f.truncate(size)
        files.append(path)
    quiet = statistics.median(stop_latencies(20))
    threads0 = svc.threads()

    def send_start(path, arg):
        sock = http1.connect()
        sock.sendall(http1.encode("POST", "/start", body=http1.start_body(path, arg)))
        return sock
    # As many starts as there are threads for them, each hashing a large file;
    # a fifth, of the accepted program, waits behind them, and its client
    # gives up at once.
    hashing = [send_start(p, "") for p in files]
    send_start(ctx.child_exe, "actions:--stderr abandoned-start-ran").close()
    wait_until(lambda: svc.threads() >= threads0 + 4, 10)  # a thread of its own for each file's hashing
    during = stop_latencies(20)
    still_hashing = not any(select.select([s], [], [], 0)[0] for s in hashing)
    # Now the four clients give up too; once their hashing is over, the one
    # that waited behind it is dropped, never launched.
    for s in hashing:
        s.close()
    hashes_over = wait_until(lambda: svc.threads() <= threads0, 60 if ctx.fast else 300)
    wait_until(lambda: bool(svc.children()), 2)  # a launch, if one were to come, shows here
    launched = b"abandoned-start-ran" in http1.request("GET", "/logs").body or bool(svc.children())
    ratio = statistics.median(during) / quiet
    ok = still_hashing and hashes_over and not launched
    ctx.row(f"4 starts of {size >> 20} MiB sparse files (one per start thread) and one of the accepted program "
            "queued behind them, whose client leaves at once; 20 POST /stop while they hash; then the 4 clients "
            "leave",
            "every stop answered while all 4 are still hashing (no start reply before the last stop); "
            "the abandoned accepted start never launches",
            f"stops answered {'while all 4 still hashed' if still_hashing else 'only after a start ended'} "
            f"(median {statistics.median(during):.2f} ms, max {max(during):.2f} ms, {ratio:.1f}x quiet "
            f"{quiet:.2f} ms); hashing {'over' if hashes_over else 'NOT over'} after the clients left; "
            f"abandoned start {'LAUNCHED' if launched else 'not launched'}", ok)


def out_of_descriptors(ctx):
    """A service whose descriptor limit is 64, filled with silent connections."""
    svc = ctx.start_service(descriptor_limit=DESCRIPTOR_LIMIT)
    silent = []
    try:
        for _ in range(100):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((http1.HOST, http1.PORT))
            silent.append(s)
        served = 0
        for _ in range(20):
            try:
                served += http1.request("GET", "/ping", timeout=10).status == 200
            except OSError:
                pass
        closed = 0
        for s in silent:
            s.setblocking(True)
            s.settimeout(0.05)
            try:
                closed += s.recv(1) == b""
            except (socket.timeout, BlockingIOError):
                pass
            except OSError:
                closed += 1
        ctx.row(f"a service limited to {DESCRIPTOR_LIMIT} descriptors, 100 silent connections, then 20 new clients",
                "every new client served: the longest-waiting connections are closed to make room",
                f"{served}/20 served; {closed} of the silent connections closed by the service", served == 20)
    finally:
        for s in silent:
            s.close()
    ctx.check_afterwards(svc)


def run(ctx):
    svc = ctx.start_service()
    head_requests(ctx, svc)
    unfinished_heads(ctx, svc)
    unfinished_bodies(ctx, svc)
    post_start_streams(ctx, svc)
    logs_on_zero_window(ctx, svc)
    abandoned_hashes(ctx, svc)
    ctx.check_afterwards(svc)
    out_of_descriptors(ctx)
