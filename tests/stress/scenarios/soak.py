"""Scenario 6: soak. Many clients over both protocols do random
start/stop/logs/ping; every request must be answered, nothing may deadlock,
no child may be left that the hub does not hold, and the service's descriptor
count and RSS must be as flat at the end as at the start."""

import json
import os
import random
import subprocess
import sys
import threading
import time

from lib import h2raw, http1
from scenarios.children import actions_arg

PROCESSES = 4


def rss_series(svc, stop, series):
    while not stop.wait(1.0):
        series.append(svc.rss_kib())


def soak(ctx, clients, seconds, actions):
    script = os.path.join(os.path.dirname(__file__), "..", "lib", "soak_client.py")
    per = clients // PROCESSES
    procs = [subprocess.Popen([sys.executable, script, str(i * per), str(per), str(seconds), ctx.child_exe, actions],
                              stdout=subprocess.PIPE) for i in range(PROCESSES)]
    totals = {"answered": 0, "failures": 0, "slowest_s": 0.0, "errors": [], "hung": 0}
    for p in procs:
        try:
            out, _ = p.communicate(timeout=seconds + 60)
            part = json.loads(out)
            for key in ("answered", "failures"):
                totals[key] += part[key]
            totals["slowest_s"] = max(totals["slowest_s"], part["slowest_s"])
            totals["errors"] += part["errors"]
        except subprocess.TimeoutExpired:
            p.kill()
            totals["hung"] += 1
    return totals


def idle_state(ctx, svc, threads_at_start, fds_at_start, hosts_ended):
    """Stops the last child, waits (under a hang guard) until the readers of
    the stopped children have drained and ended, that is until the service
    runs no more threads than when it was started, and for a while until it
    holds no more descriptors than then (the last clients' connections close
    a moment after they do), and returns its counts."""
    http1.request("POST", "/stop")

    def readers_gone():
        return svc.threads() <= threads_at_start

    if ctx.windows:
        # Wine only: console hosts it left running hold children's stderr
        # (WindowsService.end_console_hosts); counted in the row.
        hosts_ended.append(0 if wait_for(readers_gone, 5) else svc.end_console_hosts())
    wait_for(readers_gone, 30)
    wait_for(lambda: svc.fd_count() <= fds_at_start, 5)
    return svc.fd_count(), svc.rss_kib(), svc.threads()


def run(ctx):
    svc = ctx.start_service()
    threads_at_start, fds_at_start = svc.threads(), svc.fd_count()
    actions = actions_arg(["--stderr", "soak child up\\n", "--sleep", "300", "--stderr", "soak child done\\n"])
    clients, seconds = (16, 10) if ctx.fast else (64, 60)

    soak(ctx, clients, 3, actions)  # warm-up: allocator and thread pools reach their working size
    hosts_ended = []
    fds0, rss_idle0, threads0 = idle_state(ctx, svc, threads_at_start, fds_at_start, hosts_ended)
    series, stop = [], threading.Event()
    sampler = threading.Thread(target=rss_series, args=(svc, stop, series))
    sampler.start()
    totals = soak(ctx, clients, seconds, actions)
    stop.set()
    sampler.join()
    fds1, rss_idle1, threads1 = idle_state(ctx, svc, threads_at_start, fds_at_start, hosts_ended)
    zombies, stray = svc.children(), svc.helper_children_anywhere(ctx.child_exe)

    # Under load RSS reaches a working size; compare the load's first fifth
    # (once warm) with its end, so a leak shows as growth between them.
    fifth = max(1, len(series) // 5)
    rss0, rss1 = max(series[:fifth], default=0), max(series[-fifth:], default=0)
    rss_allowed = max(4096, rss0 // 10)
    ok = (not totals["failures"] and not totals["hung"] and totals["answered"] > 0 and not zombies and not stray
          and fds1 <= fds0 and rss1 - rss0 <= rss_allowed)
    ctx.row(f"{clients} clients (half HTTP/1.1, half h2c) doing random ping/logs/start/stop for {seconds} s",
            f"every request answered 200; no client stuck; after a last stop no child or zombie left; "
            f"{svc.DESCRIPTORS} flat; RSS under load from its first fifth to its end within +{rss_allowed // 1024} MiB",
            f"{totals['answered']} answered ({totals['answered'] / seconds:.0f}/s), {totals['failures']} failed"
            + (f" {totals['errors'][:3]}" if totals["errors"] else "")
            + f", {totals['hung']} client processes stuck, slowest {totals['slowest_s'] * 1000:.0f} ms; "
            f"children left {zombies}, stray helper children {stray}; {svc.DESCRIPTORS} {fds0} -> {fds1}; "
            f"RSS under load {rss0 // 1024} -> {rss1 // 1024} MiB (idle {rss_idle0 // 1024} -> {rss_idle1 // 1024} MiB); "
            f"threads {threads0} -> {threads1}"
            + (f"; conhost.exe left running by Wine and ended: {' and '.join(map(str, hosts_ended))}"
               if ctx.windows else ""), ok)
    h2_replies(ctx, svc, actions)
    ctx.check_afterwards(svc)


def h2_client(index, seconds, body, findings, answered):
    """One request at a time on a raw h2c connection; a reply that has not come
    within 3 s is recorded, then a PING frame is sent to see whether it was
    held back (it comes at once) or lost (it never comes)."""
    conn, rng, stream = h2raw.Connection(), random.Random(index), 1
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            method, path = rng.choice([("GET", "/ping"), ("GET", "/logs"), ("POST", "/start"), ("POST", "/stop")])
            block = h2raw.header_block(h2raw.request_headers(path, method))
            if path == "/start":
                conn.send(h2raw.frame(h2raw.HEADERS, h2raw.END_HEADERS, stream, block)
                          + h2raw.frame(h2raw.DATA, h2raw.END_STREAM, stream, body))
            else:
                conn.send(h2raw.frame(h2raw.HEADERS, h2raw.END_HEADERS | h2raw.END_STREAM, stream, block))
            if not wait_for(lambda: stream in conn.statuses, 3):
                conn.send(h2raw.ping(b"nudge!!!"))
                came = wait_for(lambda: stream in conn.statuses, 3)
                findings.append(f"{method} {path}: " + ("held back until a PING came" if came else "never answered"))
                return
            answered.append(1)
            conn.send(h2raw.frame(h2raw.WINDOW_UPDATE, 0, 0, (1 << 16).to_bytes(4, "big")))
            stream += 2
    finally:
        conn.close()


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.002)
    return predicate()


def h2_replies(ctx, svc, actions):
    clients, seconds = 32, (10 if ctx.fast else 30)
    body = http1.start_body(ctx.child_exe, actions)
    findings, answered = [], []
    threads = [threading.Thread(target=h2_client, args=(i, seconds, body, findings, answered))
               for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    http1.request("POST", "/stop")
    kinds = {f: findings.count(f) for f in set(findings)}
    ctx.row(f"{clients} raw h2c connections, one request at a time (ping, logs, start, stop) for {seconds} s, "
            "3 s allowed per reply",
            "every reply comes without the client sending anything more",
            f"{len(answered)} answered in time; {len(findings)} not: {kinds or 'none'}", not findings)
