"""Scenario 2: HTTP/1 abuse.

Thousands of idle connections while a new client is served; heads just under
and over 417,792 bytes; malformed request lines and headers; pipelined
requests (with unread bodies between them); bodies at and over the 1 MiB
bound of `start`; clients that send half a request and stall beside others."""

import json
import select
import socket
import statistics
import time

from lib import h2raw, http1

HEAD_LIMIT = 417_792
BODY_LIMIT = 1 << 20
START_TIMEOUT = 5.0


def fresh_ping_latencies(count):
    """Milliseconds for GET /ping, each on a new connection."""
    latencies = []
    for _ in range(count):
        began = time.perf_counter()
        if http1.request("GET", "/ping", timeout=START_TIMEOUT).status != 200:
            raise RuntimeError("ping not answered with 200")
        latencies.append((time.perf_counter() - began) * 1000)
    return latencies


def open_idle(svc, count, preface):
    """Opens `count` connections that stay idle: silent, or after the HTTP/2
    preface and SETTINGS. Opens them 100 at a time and waits for the service
    to take each batch, so the listen backlog (128) never overflows."""
    socks, base = [], svc.fd_count()
    for first in range(0, count, 100):
        batch = []
        for _ in range(min(100, count - first)):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((http1.HOST, http1.PORT))
            batch.append(s)
        wait_connected(batch)
        for s in batch:
            s.setblocking(True)
            if preface:
                s.sendall(h2raw.PREFACE + h2raw.settings())
        socks += batch
        # (the base count may include a descriptor of the service's own that
        # closes meanwhile, hence the slack of two)
        deadline = time.monotonic() + 10
        while svc.fd_count() - base < len(socks) - 2 and time.monotonic() < deadline:
            time.sleep(0.01)
    return socks


def wait_for_events(socks, events, limit=30.0):
    """Polls until every socket reports one of `events` or `limit` seconds
    pass (a hang guard); returns how many never did."""
    pending, deadline = {s.fileno(): s for s in socks}, time.monotonic() + limit
    poller = select.poll()
    for fd in pending:
        poller.register(fd, events)
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(1000):
            poller.unregister(fd)
            pending.pop(fd, None)
    return len(pending)


def wait_connected(socks):
    never = wait_for_events(socks, select.POLLOUT)
    if never:
        raise RuntimeError(f"{never} connections never completed")


def wait_until(predicate, seconds):
    """Polls `predicate` until it holds or `seconds` pass (a hang guard)."""
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()


# Under Wine every socket call goes through the wineserver, whose cost per call
# grows with the sockets it holds: thousands of idle connections take minutes
# to open and slow every new client there, however idle the service itself is.
WINE_IDLE_CONNECTIONS = 4000


def idle_connections(ctx, svc):
    count = 1000 if ctx.fast else WINE_IDLE_CONNECTIONS if ctx.windows else 10_000
    ratio_checked = not ctx.fast and not ctx.windows
    fds_idle = svc.fd_count()
    quiet = fresh_ping_latencies(20)
    # The quiet pings' connections close in the service a moment after here.
    wait_until(lambda: svc.fd_count() <= fds_idle, 5)
    fds0, socks, per_conn = svc.fd_count(), [], {}
    try:
        for kind, preface in (("silent", False), ("h2c", True)):
            rss_before = svc.rss_kib()
            batch = open_idle(svc, count // 2, preface)
            socks += batch
            if preface:
                # The service has read each preface once its SETTINGS arrive.
                wait_for_events(batch, select.POLLIN)
            per_conn[kind] = (svc.rss_kib() - rss_before) * 1024 / (count // 2)
        # The last silent ones may still be on their way in.
        wait_until(lambda: svc.fd_count() - fds0 >= count, 5)
        held = svc.fd_count() - fds0
        cpu0 = svc.cpu_seconds() if ctx.windows else None
        during = fresh_ping_latencies(20)
        ratio = statistics.median(during) / statistics.median(quiet)
        cpu = ""
        if ctx.windows:
            cpu1 = svc.cpu_seconds()
            cpu = (f"; CPU during the new clients: service {cpu1[0] - cpu0[0]:.2f} s, "
                   f"wineserver {cpu1[1] - cpu0[1]:.2f} s")
        ok = held >= count - 2 and (not ratio_checked or ratio <= 10)
        ctx.row(f"{count} idle connections (half silent, half h2c after the preface), then 20 new clients",
                "all held by the service; each new client served at once (median <= 10x quiet"
                + (")" if ratio_checked else ", reported only: Wine's own cost per socket grows with the open ones)"
                   if ctx.windows else ", reported only)"),
                f"service holds {held} more {svc.DESCRIPTORS}; RSS per idle connection {per_conn['silent']:.0f} B "
                f"silent, {per_conn['h2c']:.0f} B h2c; new-client ping median {statistics.median(during):.2f} ms, "
                f"max {max(during):.2f} ms = {ratio:.1f}x quiet ({statistics.median(quiet):.2f} ms){cpu}", ok)
    finally:
        for s in socks:
            s.close()


def big_heads(ctx):
    def head_of(total):
        pad = "a" * 8000
        headers = {f"X-Pad-{i}": pad for i in range(total // 8012)}
        raw = http1.encode("GET", "/ping", headers)
        return raw[:-2] + b"X-Fill: " + b"b" * (total - len(raw) - 10) + b"\r\n\r\n"
    results = {}
    for total in (HEAD_LIMIT - 17_792, HEAD_LIMIT + 10_000):
        with http1.connect() as sock:
            results[total] = http1.outcome(sock, head_of(total), quiet=5)
    under, over = results[HEAD_LIMIT - 17_792], results[HEAD_LIMIT + 10_000]
    ctx.row(f"GET /ping with a head of {HEAD_LIMIT - 17_792} bytes, then of {HEAD_LIMIT + 10_000} bytes",
            "the first served (200); the second refused (4xx) or closed, never served",
            f"{under}; {over}", under == 200 and over not in (200, "no reply"))


MALFORMED = [
    ("no target or version", b"GET\r\n\r\n"),
    ("extra word after the version", b"GET /ping HTTP/1.1 extra\r\nHost: 127.0.0.1:47890\r\n\r\n"),
    ("binary noise", bytes(range(256)) + b"\r\n\r\n"),
    ("header line without a colon", b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nNoColonHere\r\n\r\n"),
    ("space before the colon", b"GET /ping HTTP/1.1\r\nHost : 127.0.0.1:47890\r\n\r\n"),
    ("NUL in a header value", b"GET /ping HTTP/1.1\r\nX-A: a\x00b\r\n\r\n"),
    ("Content-Length not a number", b"POST /stop HTTP/1.1\r\nContent-Length: abc\r\n\r\n"),
    ("two different Content-Lengths", b"POST /stop HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"),
    ("chunk size not hexadecimal", b"POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"),
    ("chunk size past 64 bits", b"POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nab\r\n"),
]


def malformed(ctx, svc):
    outcomes = []
    for name, raw in MALFORMED:
        with http1.connect() as sock:
            outcomes.append((name, http1.outcome(sock, raw, quiet=3)))
    bad = [f"{n}: {o}" for n, o in outcomes if not (o == "closed" or str(o).startswith("closed") or
                                                  (isinstance(o, int) and 400 <= o < 500))]
    ctx.row(f"{len(MALFORMED)} malformed requests: " + ", ".join(n for n, _ in MALFORMED),
            "each refused with a 4xx or closed; none served, none left hanging",
            "; ".join(f"{n}: {o}" for n, o in outcomes), not bad and svc.answers())


def pipelined(ctx, svc):
    plan = []
    for i in range(60):
        plan.append([("GET", "/ping", b"", 200), ("GET", "/logs", b"", 200),
                     ("POST", "/stop", b"unread body " * 5, 200), ("GET", "/nowhere", b"", 405),
                     ("POST", "/start", b"{not json", 400)][i % 5])
    raw = b"".join(http1.encode(m, p, body=b) for m, p, b, _ in plan)
    got = []
    with http1.connect() as sock:
        sock.sendall(raw)
        reader = http1.Reader(sock)
        try:
            for _ in plan:
                got.append(reader.read_response())
        except (ConnectionError, socket.timeout) as e:
            got.append(None)
            err = str(e)
    digest = http1.request("GET", "/ping").body
    wrong = []
    for (m, p, _, status), r in zip(plan, got):
        if r is None or r.status != status or (p == "/ping" and r.body != digest) or \
                (p == "/logs" and r.header("content-type") != "text/plain"):
            wrong.append(f"{m} {p} -> {r.status if r else 'no reply'}")
    ctx.row(f"{len(plan)} requests in one write: ping, logs, stop with an unread body, an unknown "
            "path, start with a broken body, repeated",
            "every reply, in order, matching its request",
            f"{sum(r is not None for r in got)} replies; {len(wrong)} wrong" + (f": {wrong[:3]}" if wrong else ""),
            not wrong and len(got) == len(plan))


def body_bound(ctx, svc, child):
    def start_with(body, chunked=False):
        with http1.connect() as sock:
            if chunked:
                head = b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nTransfer-Encoding: chunked\r\n\r\n"
                chunks = b"".join(b"%x\r\n" % len(body[i:i + 65536]) + body[i:i + 65536] + b"\r\n"
                                  for i in range(0, len(body), 65536))
                return http1.outcome_while_sending(sock, head + chunks + b"0\r\n\r\n", quiet=10)
            return http1.outcome_while_sending(sock, http1.encode("POST", "/start", body=body), quiet=10)

    def padded(arg, size):
        body = json.dumps({"path": child, "arg": arg}).encode()
        return body + b" " * (size - len(body))

    rss0 = svc.rss_kib()
    at_bound = start_with(padded("at-the-bound", BODY_LIMIT))
    over = start_with(padded("over-the-bound", BODY_LIMIT + 1))
    over_chunked = start_with(padded("over-chunked", BODY_LIMIT + 1), chunked=True)
    with http1.connect() as sock:
        huge_declared = http1.outcome(sock, b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n"
                                            b"Content-Length: 10737418240\r\n\r\n{", quiet=5)
    # The refusals came before this point, so no child of theirs can start
    # later; the accepted one is seen once its argument is logged.
    wait_until(lambda: b"argument: at-the-bound" in http1.request("GET", "/logs").body, 10)
    log = http1.request("GET", "/logs").body.decode(errors="replace")
    started = [a for a in ("at-the-bound", "over-the-bound", "over-chunked") if f"argument: {a}" in log]
    growth = (svc.rss_kib() - rss0) / 1024
    ok = at_bound == 200 and over == 400 and over_chunked == 400 and huge_declared == 400 \
        and started == ["at-the-bound"]
    ctx.row("POST /start with bodies of exactly 1 MiB, 1 MiB + 1 (plain and chunked), and a declared "
            "10 GiB with one byte sent",
            "1 MiB launches; the rest 400 at once, no child",
            f"{at_bound}, {over}, {over_chunked}, {huge_declared}; children started for {started}; "
            f"RSS +{growth:.1f} MiB", ok)
    http1.request("POST", "/stop")


def stalled_clients(ctx, svc):
    base = svc.fd_count()
    stalled = []
    for i in range(50):
        s = http1.connect()
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.")
        stalled.append(s)
        s = http1.connect()
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Length: 1000\r\n\r\n{\"path\":")
        stalled.append(s)
    try:
        # Every stalled client is held by the service before the others come
        # (slack of two as in open_idle).
        wait_until(lambda: svc.fd_count() - base >= len(stalled) - 2, 10)
        answered, slowest = 0, 0.0
        for i in range(40):
            began = time.perf_counter()
            if i % 2:
                r = http1.request("POST", "/start", body=http1.start_body("/etc/hostname", "x"), timeout=START_TIMEOUT)
            else:
                r = http1.request("GET", "/ping", timeout=START_TIMEOUT)
            slowest = max(slowest, time.perf_counter() - began)
            answered += r.status == 200
        ok = answered == 40
        happened = f"{answered}/40 answered, slowest {slowest * 1000:.1f} ms"
    except OSError as e:
        ok, happened = False, f"a client was not answered within {START_TIMEOUT} s: {e}"
    finally:
        for s in stalled:
            s.close()
    ctx.row("50 clients stalled mid-head and 50 mid-body of POST /start, then 40 others "
            "(ping, and start of a refused file)",
            f"the others all answered, each within {START_TIMEOUT:.0f} s", happened, ok)


def run(ctx):
    svc = ctx.start_service()
    idle_connections(ctx, svc)
    big_heads(ctx)
    malformed(ctx, svc)
    pipelined(ctx, svc)
    body_bound(ctx, svc, ctx.child_exe)
    stalled_clients(ctx, svc)
    ctx.check_afterwards(svc)
