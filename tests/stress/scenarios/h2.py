"""Scenario 1: HTTP/2 conformance streams and floods.

Replays every recorded client byte stream, then floods the server (rapid
reset, endless CONTINUATION, PING and SETTINGS floods without reading, a
header list over 16 MiB, and more than 1,024 streams that the server has to
reset). For each flood: the service ends every flooding connection (or, for
acks that are never read, stops reading it), stays up, its RSS stays
bounded, and a separate client's ping p99 stays within 10x the quiet figure (asserted in the
full run; the fast run reports it, since CI machines are too noisy for it).
The flooding clients run on a processor of their own, the service and the
ping probe on the others (lib/cpus.py)."""

import glob
import os
import socket
import time
from concurrent.futures import ThreadPoolExecutor

from lib import cpus, h2raw, http1
from lib.probe import Probe, measure
from lib.service import RssSampler

HERE = os.path.dirname(os.path.abspath(__file__))
STREAMS_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "data", "h2-client-streams"))
RSS_BOUND_MIB = 32          # growth allowed during an ordinary flood
HEADER_RSS_BOUND_MIB = 64   # a 16 MiB header list may be held while it is checked
LATENCY_RATIO = 10


def replay(path, quiet=1.0):
    """Writes the recorded bytes and reads until the server closes or is
    quiet for `quiet` seconds. Returns 'closed' or 'quiet'."""
    data = open(path, "rb").read()
    with http1.connect() as sock:
        sock.settimeout(quiet)
        try:
            sock.sendall(data)
            while sock.recv(65536):
                pass
            return "closed"
        except socket.timeout:
            return "quiet"
        except OSError:
            return "closed"


def h2_ping_acked():
    conn = h2raw.Connection()
    try:
        conn.send(h2raw.ping(b"stressOK"))
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and conn.count(h2raw.PING) == 0:
            time.sleep(0.01)
        return conn.count(h2raw.PING) > 0
    finally:
        conn.close()


def check_replays(ctx, svc):
    files = sorted(glob.glob(os.path.join(STREAMS_DIR, "*", "*")))
    if not files:
        ctx.row("recorded client streams", f"files under {STREAMS_DIR}", "none found", False)
        return
    with ThreadPoolExecutor(16) as pool:
        outcomes = list(pool.map(replay, files))
    answers = svc.answers()
    acked = answers and h2_ping_acked()
    status = h2raw.get("/ping")[0] if acked else None
    ctx.row(f"{len(files)} recorded HTTP/2 client byte streams, 16 at a time",
            "no crash or hang; afterwards GET /ping (h1, h2) and a PING frame answered",
            f"{outcomes.count('closed')} closed by the server, {outcomes.count('quiet')} went quiet; "
            f"GET /ping h1 {'200' if answers else 'no answer'}, PING {'acked' if acked else 'NOT acked'}, "
            f"h2 GET /ping {status}",
            answers and acked and status == 200)


def rapid_reset(seconds):
    block = h2raw.header_block(h2raw.request_headers("/ping"))
    sent, connections, goaways, open_at_end, deadline = 0, 0, {}, 0, time.monotonic() + seconds
    while time.monotonic() < deadline:
        conn, stream, connections = h2raw.Connection(), 1, connections + 1
        ended = False
        while time.monotonic() < deadline and stream < 2 ** 31 - 400:
            batch = b"".join(h2raw.frame(h2raw.HEADERS, h2raw.END_STREAM | h2raw.END_HEADERS, s, block)
                             + h2raw.rst_stream(s) for s in range(stream, stream + 400, 2))
            if conn.closed.is_set() or not conn.try_send(batch):
                ended = True
                break
            stream, sent = stream + 400, sent + 200
        conn.close()
        if conn.goaway is not None:
            goaways[conn.goaway] = goaways.get(conn.goaway, 0) + 1
        open_at_end += not ended and conn.goaway is None
    return (f"{sent} HEADERS+RST_STREAM pairs written ({sent / seconds:.0f}/s) on {connections} connection(s); "
            f"GOAWAY codes {goaways or 'none'}; {open_at_end} open at the end"), defended(connections, open_at_end)


def defended(connections, open_at_end):
    """The service's defence held: it ended (or stopped reading) every
    flooding connection but the last, which the time limit may have cut
    short."""
    return open_at_end <= 1 and connections > open_at_end


def endings(conns):
    tally = {}
    for c in conns:
        how = f"GOAWAY {c.goaway}" if c.goaway is not None else "closed" if c.closed.is_set() else "open at the end"
        tally[how] = tally.get(how, 0) + 1
    return ", ".join(f"{n}x {how}" for how, n in tally.items())


def endless_continuation(seconds):
    """Empty CONTINUATION frames after a HEADERS without END_HEADERS, on one
    connection after another until the time is up."""
    block = h2raw.header_block(h2raw.request_headers("/ping"))
    empty = h2raw.frame(h2raw.CONTINUATION, 0, 1) * 1000
    sent, conns, deadline = 0, [], time.monotonic() + seconds
    while time.monotonic() < deadline:
        conn = h2raw.Connection()
        conns.append(conn)
        conn.send(h2raw.frame(h2raw.HEADERS, h2raw.END_STREAM, 1, block[:5]))
        while time.monotonic() < deadline and not conn.closed.is_set() and conn.try_send(empty):
            sent += 1000
        conn.wait_closed(1)
        conn.close()
    open_at_end = sum(c.goaway is None and not c.closed.is_set() for c in conns)
    return (f"{sent} empty CONTINUATION frames written on {len(conns)} connection(s): {endings(conns)}",
            defended(len(conns), open_at_end))


def unread_flood(make_frame, label):
    """Frames that each call for an answer, never reading the answers, on one
    connection after another until the time is up."""
    def flood(seconds):
        sent, deadline, tally = 0, time.monotonic() + seconds, {}
        batch = make_frame() * 1000
        while time.monotonic() < deadline:
            conn = h2raw.Connection(reading=False)
            conn.sock.settimeout(1)
            how = "open at the end"
            while time.monotonic() < deadline:
                try:
                    conn.sock.sendall(batch)
                    sent += 1000
                except socket.timeout:
                    how = "server stopped reading"
                    break
                except OSError as e:
                    how = f"closed by the server ({e.strerror})"
                    break
            conn.close()
            tally[how] = tally.get(how, 0) + 1
        return (f"{sent} {label} frames written, answers never read, on {sum(tally.values())} connection(s): "
                + ", ".join(f"{n}x {how}" for how, n in tally.items()),
                defended(sum(tally.values()), tally.get("open at the end", 0)))
    return flood


def big_header_list(total_bytes):
    """One request whose header block, cut into CONTINUATION frames, holds
    `total_bytes` of header fields. Returns (status or None, how it ended)."""
    conn = h2raw.Connection()
    pad = "a" * 4000
    one = h2raw.header_block([(f"x-pad-{i % 100}", pad) for i in range(1)])
    count = total_bytes // len(one) + 1
    block = h2raw.header_block(h2raw.request_headers("/ping")) + one * count
    frames, first = [], True
    for offset in range(0, len(block), 16384):
        piece, last = block[offset:offset + 16384], offset + 16384 >= len(block)
        kind = h2raw.HEADERS if first else h2raw.CONTINUATION
        flags = (h2raw.END_STREAM if first else 0) | (h2raw.END_HEADERS if last else 0)
        frames.append(h2raw.frame(kind, flags, 1, piece))
        first = False
    delivered = conn.try_send(b"".join(frames))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and 1 not in conn.statuses and not conn.rst_codes and not conn.closed.is_set():
        time.sleep(0.02)
    status = conn.statuses.get(1)
    how = (f"status {status}" if status else f"RST_STREAM {conn.rst_codes}" if conn.rst_codes
           else f"GOAWAY {conn.goaway}" if conn.goaway is not None
           else "closed" if conn.closed.is_set() else "no answer")
    conn.close()
    return status, ("all sent" if delivered else "send cut short") + ", " + how


def header_list_rows(ctx, svc, quiet_p99):
    # With at most 8 CONTINUATION frames per header block (the flood limit),
    # a block tops out near 9 x 16 KiB; 100 KiB must still be served.
    small_status, small_how = big_header_list(100 << 10)
    rss0, sampler, probe = svc.rss_kib(), RssSampler(svc), Probe(processors=ctx.service_processors)
    status, how = big_header_list(17 << 20)
    latency, peak = probe.finish(), sampler.finish()
    growth = (peak - rss0) / 1024
    ok = status != 200 and growth <= HEADER_RSS_BOUND_MIB and svc.answers() and small_status == 200
    ok = ok and latency_ok(ctx, latency, quiet_p99)
    ctx.row("a header list of 100 KiB, then one of 17 MiB (HEADERS + CONTINUATION frames of 16 KiB)",
            f"100 KiB served (200); 17 MiB refused; RSS growth <= {HEADER_RSS_BOUND_MIB} MiB",
            f"100 KiB: {small_how}; 17 MiB: {how}; RSS +{growth:.1f} MiB; {latency_text(latency, quiet_p99)}", ok)


def protocol_error_streams(streams, pause):
    """Opens `streams` streams that each carry an upper-case header name (a
    stream error the server answers with RST_STREAM), 100 per write with
    `pause` seconds between writes. Returns (resets, GOAWAY code or None)."""
    conn = h2raw.Connection()
    block = h2raw.header_block(h2raw.request_headers("/ping", extra=[("X-Upper-Case", "1")]))
    for first in range(1, 2 * streams, 200):
        batch = b"".join(h2raw.frame(h2raw.HEADERS, h2raw.END_STREAM | h2raw.END_HEADERS, s, block)
                         for s in range(first, min(first + 200, 2 * streams), 2))
        if not conn.try_send(batch):
            break
        time.sleep(pause)
    conn.wait_closed(5)
    conn.close()
    return conn.rst_codes.get(h2raw.PROTOCOL_ERROR, 0), conn.goaway


def stream_reset_limit(ctx, svc):
    paced = protocol_error_streams(1100, 0.01)
    burst = protocol_error_streams(4000, 0)
    ok = all(goaway is not None and 0 < resets <= 1024 for resets, goaway in (paced, burst)) and svc.answers()
    ctx.row("streams with an upper-case header name (each a stream protocol error): 1100 paced "
            "(100 per 10 ms), then 4000 in one burst, each on its own connection",
            "RST_STREAM(PROTOCOL_ERROR) for at most 1,024 of them, then GOAWAY",
            f"paced: {paced[0]} resets, GOAWAY {paced[1]}; burst: {burst[0]} resets, GOAWAY {burst[1]}", ok)


def latency_ok(ctx, latency, quiet_p99):
    if latency["failures"] or not latency["count"]:
        return False
    return ctx.fast or latency["p99_ms"] <= LATENCY_RATIO * quiet_p99


def latency_text(latency, quiet_p99):
    return (f"ping p99 {latency['p99_ms']:.2f} ms = {latency['p99_ms'] / quiet_p99:.1f}x quiet "
            f"({latency['count']} pings, {latency['failures']} failed)")


def flood_row(ctx, svc, sent, flood, seconds, quiet_p99):
    rss0, sampler, probe = svc.rss_kib(), RssSampler(svc), Probe(processors=ctx.service_processors)
    detail, flood_ok = flood(seconds)
    latency, peak = probe.finish(), sampler.finish()
    growth = (peak - rss0) / 1024
    answers = svc.answers()
    # The fast run (CI) reports latency without asserting it, since a busy CI
    # machine moves it.
    ok = flood_ok and answers and latency_ok(ctx, latency, quiet_p99) and growth <= RSS_BOUND_MIB
    ctx.row(sent, "each flooding connection but the last ended or no longer read by the service; "
            f"stays up; RSS growth <= {RSS_BOUND_MIB} MiB; ping p99 <= {LATENCY_RATIO}x quiet"
            + (" (latency reported only)" if ctx.fast else ""),
            f"{detail}; RSS +{growth:.1f} MiB; {latency_text(latency, quiet_p99)}"
            + ("" if answers else "; service NOT answering"), ok)


def run(ctx):
    service_processors, client_processors = cpus.split()
    svc = ctx.start_service(processors=service_processors)
    cpus.pin(0, client_processors)
    check_replays(ctx, svc)
    seconds = 2 if ctx.fast else 5
    quiet = measure(1 if ctx.fast else 3, processors=service_processors)
    quiet_p99 = max(quiet["p99_ms"], 0.05)
    ctx.row("quiet baseline: GET /ping every 10 ms on one keep-alive connection",
            "all answered", f"p50 {quiet['p50_ms']:.2f} ms, p99 {quiet['p99_ms']:.2f} ms "
            f"({quiet['count']} pings, {quiet['failures']} failed)", quiet["failures"] == 0 and quiet["count"] > 0)
    flood_row(ctx, svc, f"rapid reset for {seconds} s", rapid_reset, seconds, quiet_p99)
    flood_row(ctx, svc, f"CONTINUATION without end for {seconds} s", endless_continuation, seconds, quiet_p99)
    flood_row(ctx, svc, f"PING flood for {seconds} s, acks never read",
              unread_flood(lambda: h2raw.ping(), "PING"), seconds, quiet_p99)
    flood_row(ctx, svc, f"SETTINGS flood for {seconds} s, acks never read",
              unread_flood(lambda: h2raw.settings([(3, 100)]), "SETTINGS"), seconds, quiet_p99)
    header_list_rows(ctx, svc, quiet_p99)
    stream_reset_limit(ctx, svc)
    ctx.check_afterwards(svc)
