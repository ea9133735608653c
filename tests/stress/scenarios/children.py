"""Scenario 4: children that misbehave.

Each child is the accepted helper child, launched through POST /start with its
list of actions packed into the single argument ("actions:" and the words,
space-separated; a space inside a word is written \x20)."""

import os
import time

from lib import http1
from lib.service import RssSampler

ENTRY_LIMIT = 65_536   # the longest log entry; longer lines are split
LOG_ENTRIES = 100


def actions_arg(words):
    return "actions:" + " ".join(w.replace(" ", "\\x20") for w in words)


def launch(ctx, workdir, name, actions):
    r = http1.request("POST", "/start", body=http1.start_body(ctx.child_exe, actions_arg(actions)))
    if r.status != 200 or r.body:
        raise RuntimeError(f"start of {name}: {r.status} {r.body[:200]!r}")


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def child_ended(svc):
    return all(state == "Z" for _, state in svc.children())


def logs():
    return http1.request("GET", "/logs").body


def settled(svc, fds, threads, seconds=5):
    """The reader has gone: descriptor and thread counts are back."""
    return wait_until(lambda: svc.fd_count() <= fds and svc.threads() <= threads, seconds)


def endless_line(ctx, svc, workdir, fds, threads):
    mib = 32 if ctx.fast else 128
    rss0, sampler = svc.rss_kib(), RssSampler(svc)
    launch(ctx, workdir, "endless-line", ["--repeat", str(mib * 1024), "--stderr", "A" * 1024])
    ended = wait_until(lambda: child_ended(svc), 60)
    back = settled(svc, fds + 1, threads)  # + the held child's own handle, if any
    peak = sampler.finish()
    log = logs()
    entries = [e for e in log.split(b"\n\n") if e]
    longest = max((len(e.rstrip(b"\n")) for e in entries), default=0)
    growth = (peak - rss0) / 1024
    bound = LOG_ENTRIES * ENTRY_LIMIT / (1 << 20)
    ok = ended and back and len(entries) == LOG_ENTRIES and longest <= ENTRY_LIMIT and growth <= 4 * bound + 8
    ctx.row(f"a child writes {mib} MiB to stderr with no line feed",
            f"the log full ({LOG_ENTRIES} entries) of pieces of at most {ENTRY_LIMIT} bytes; RSS peak growth within 4x the log's "
            f"{bound:.1f} MiB (+8 MiB)",
            f"{len(entries)} entries, longest {longest} bytes; RSS peak +{growth:.1f} MiB; "
            f"child ended {ended}, reader gone {back}", ok)
    http1.request("POST", "/stop")


def invalid_utf8(ctx, svc, workdir, fds, threads):
    launch(ctx, workdir, "invalid-utf8", ["--stderr", "before one\\nbefore two\\n", "--sleep", "200",
                                          "--stderr", "bad \\xff\\xfe line\\n", "--stderr", "after\\n"])
    ended = wait_until(lambda: child_ended(svc), 10)
    back = settled(svc, fds + 1, threads)
    log = logs()
    ok = log.endswith(b"before one\n\nbefore two\n") and b"bad" not in log and b"after" not in log and back
    ctx.row("a child writes two lines, then one with the bytes FF FE, then one more",
            "the two lines stay in the log; capture stops at the bad line; the reader ends",
            f"log ends {log[-40:]!r}; bad line captured {b'bad' in log}, later line captured "
            f"{b'after' in log}; child ended {ended}, reader gone {back}", ok)


def exits_at_once(ctx, svc, workdir, fds, threads):
    count = 50 if ctx.fast else 300
    before = logs()
    began = time.perf_counter()
    for _ in range(count):
        launch(ctx, workdir, "exit-now", ["--exit", "0"])
    seconds = time.perf_counter() - began
    http1.request("POST", "/stop")
    back = settled(svc, fds, threads)
    left = svc.children()
    after = logs()
    ok = not left and back and after == before
    ctx.row(f"{count} starts of a child that exits at once, then POST /stop",
            "each start answered with an empty body; no child or zombie left; descriptors, "
            "threads and log as before",
            f"{count} launched in {seconds:.1f} s; children left {left}; descriptors {svc.fd_count()} "
            f"(were {fds}), threads {svc.threads()} (were {threads}); log {len(before)} -> {len(after)} bytes", ok)


def grandchild_keeps_pipe(ctx, svc, workdir, fds, threads):
    launch(ctx, workdir, "grandchild", ["--spawn-sleeper", "2000", "--stderr", "parent up\\n",
                                        "--sleep", "60000"])
    wait_until(lambda: b"parent up" in logs(), 5)
    began = time.perf_counter()
    http1.request("POST", "/stop")
    stop_ms = (time.perf_counter() - began) * 1000
    reading_after_stop = svc.threads() > threads
    got_last_line = wait_until(lambda: b"sleeper done" in logs(), 10)
    back = settled(svc, fds, threads)
    ok = stop_ms < 1000 and got_last_line and back
    ctx.row("a child whose grandchild inherits its stderr and outlives it by 2 s; POST /stop",
            "stop returns promptly (< 1 s); the reader keeps reading until the grandchild ends, "
            "then ends",
            f"stop took {stop_ms:.0f} ms; reader alive after stop {reading_after_stop}; the "
            f"grandchild's last line captured {got_last_line}; reader gone afterwards {back}", ok)


def stdout_flood(ctx, svc, workdir, fds, threads):
    launch(ctx, workdir, "stdout-flood", ["--repeat", "50000", "--stdout", "x" * 99 + "\\n",
                                          "--stderr", "stderr after the flood\\n"])
    ended = wait_until(lambda: child_ended(svc), 30)
    got = wait_until(lambda: b"stderr after the flood" in logs(), 5)
    log = logs()
    ok = ended and got and b"xxxx" not in log
    ctx.row("a child writes 5 MB to stdout, then one line to stderr",
            "the stderr line is in the log; nothing from stdout is",
            f"stderr line captured {got}; stdout bytes in the log {log.count(b'x' * 99) * 100}", ok)
    http1.request("POST", "/stop")


def run(ctx):
    svc = ctx.start_service()
    workdir = ctx.workdir()
    logs()  # the log exists before the baseline is taken
    fds, threads = svc.fd_count(), svc.threads()
    for case in (endless_line, invalid_utf8, exits_at_once, grandchild_keeps_pipe, stdout_flood):
        case(ctx, svc, workdir, fds, threads)
    ctx.check_afterwards(svc)
