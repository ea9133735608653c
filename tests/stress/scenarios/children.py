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


def settled(ctx, svc, fds, threads, seconds=5):
    """The reader has gone: descriptor and thread counts are back. Returns
    that and a note for the row. Under Wine a reader can be left waiting on a
    console host of Wine's own that holds the child's stderr
    (WindowsService.end_console_hosts): those are ended, counted in the note,
    and the reader must then go."""
    def back():
        return svc.fd_count() <= fds and svc.threads() <= threads
    settled_now = wait_until(back, seconds)
    if settled_now or not ctx.windows:
        return settled_now, ""
    ended = svc.end_console_hosts()
    return wait_until(back, seconds), f" (after ending {ended} conhost.exe left running by Wine)"


def endless_line(ctx, svc, workdir, fds, threads):
    mib = 32 if ctx.fast else 128
    rss0, sampler = svc.rss_kib(), RssSampler(svc)
    launch(ctx, workdir, "endless-line", ["--repeat", str(mib * 1024), "--stderr", "A" * 1024])
    ended = wait_until(lambda: child_ended(svc), 60)
    back, note = settled(ctx, svc, fds + svc.HELD_CHILD_HANDLES, threads)  # the ended child is still held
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
            f"child ended {ended}, reader gone {back}{note}", ok)
    http1.request("POST", "/stop")


def invalid_utf8(ctx, svc, workdir, fds, threads):
    launch(ctx, workdir, "invalid-utf8", ["--stderr", "before one\\nbefore two\\n", "--sleep", "200",
                                          "--stderr", "bad \\xff\\xfe line\\n", "--stderr", "after\\n"])
    ended = wait_until(lambda: child_ended(svc), 10)
    back, note = settled(ctx, svc, fds + svc.HELD_CHILD_HANDLES, threads)
    log = logs()
    ok = log.endswith(b"before one\n\nbefore two\n") and b"bad" not in log and b"after" not in log and back
    ctx.row("a child writes two lines, then one with the bytes FF FE, then one more",
            "the two lines stay in the log; capture stops at the bad line; the reader ends",
            f"log ends {log[-40:]!r}; bad line captured {b'bad' in log}, later line captured "
            f"{b'after' in log}; child ended {ended}, reader gone {back}{note}", ok)


def exits_at_once(ctx, svc, workdir, fds, threads):
    count = 50 if ctx.fast else 300
    before = logs()
    began = time.perf_counter()
    for _ in range(count):
        launch(ctx, workdir, "exit-now", ["--exit", "0"])
    seconds = time.perf_counter() - began
    http1.request("POST", "/stop")
    back, note = settled(ctx, svc, fds, threads)
    left = svc.children()
    after = logs()
    ok = not left and back and after == before
    ctx.row(f"{count} starts of a child that exits at once, then POST /stop",
            f"each start answered with an empty body; no child or zombie left; {svc.DESCRIPTORS}, "
            "threads and log as before",
            f"{count} launched in {seconds:.1f} s; children left {left}; {svc.DESCRIPTORS} {svc.fd_count()} "
            f"(were {fds}), threads {svc.threads()} (were {threads}){note}; log {len(before)} -> {len(after)} bytes", ok)


def grandchild_keeps_pipe(ctx, svc, workdir, fds, threads):
    launch(ctx, workdir, "grandchild", ["--spawn-sleeper", "2000", "--stderr", "parent up\\n",
                                        "--sleep", "60000"])
    wait_until(lambda: b"parent up" in logs(), 5)
    began = time.perf_counter()
    http1.request("POST", "/stop")
    stop_ms = (time.perf_counter() - began) * 1000
    # The order of events, not the time: the stop has answered while the
    # grandchild still holds the pipe, and its last line comes after.
    last_line_before_stop_answered = b"sleeper done" in logs()
    reading_after_stop = svc.threads() > threads
    got_last_line = wait_until(lambda: b"sleeper done" in logs(), 10)
    back, note = settled(ctx, svc, fds, threads)
    ok = not last_line_before_stop_answered and got_last_line and back
    ctx.row("a child whose grandchild inherits its stderr and outlives it by 2 s; POST /stop",
            "stop answers before the grandchild's last line is logged (it does not wait for the reader); "
            "the reader keeps reading until the grandchild ends, then ends",
            f"last line logged before the stop answered {last_line_before_stop_answered} (stop took "
            f"{stop_ms:.0f} ms); reader alive after stop {reading_after_stop}; the grandchild's last line "
            f"captured {got_last_line}; reader gone afterwards {back}{note}", ok)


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


def stdout_absent(ctx, svc, workdir, fds, threads):
    """A service that the Windows service manager starts has no standard
    output, so neither has its child: the flood cannot happen, the child's
    first write to it fails (and the helper child then exits)."""
    launch(ctx, workdir, "stdout-flood", ["--stderr", "stderr before the flood\\n", "--repeat", "50000",
                                          "--stdout", "x" * 99 + "\\n", "--sleep", "5000",
                                          "--stderr", "stderr after the flood\\n"])
    got = wait_until(lambda: b"stderr before the flood" in logs(), 5)
    ended_early = wait_until(lambda: child_ended(svc), 3)
    log = logs()
    ok = got and ended_early and b"xxxx" not in log and b"stderr after the flood" not in log
    ctx.row("a child writes one line to stderr, then 5 MB to stdout, sleeps 5 s, then one more line to stderr",
            "the first line is in the log, nothing from stdout is; the service has no standard output under "
            "the service manager, so the child's first write to it fails and it ends before its sleep",
            f"first stderr line captured {got}; child ended within 3 s {ended_early}; stdout bytes in the log "
            f"{log.count(b'x' * 99) * 100}; last line captured {b'stderr after the flood' in log}", ok)
    http1.request("POST", "/stop")


ARGUMENTS = ["two words", 'a "quoted" word', "back\\slash", "a trailing backslash\\",
             'backslashes before a quote \\\\" and after', "tab\there", "%PATH% ^& | < > !x!", "-"]


def argument_quoting(ctx, svc, workdir, fds, threads):
    """Windows passes one command line, not a list of arguments: the single
    argument has to be quoted so that the child's C runtime splits it back
    into exactly what was sent. The helper child logs "argument: <it>"."""
    for arg in ARGUMENTS:
        r = http1.request("POST", "/start", body=http1.start_body(ctx.child_exe, arg))
        if r.status != 200 or r.body:
            raise RuntimeError(f"start with argument {arg!r}: {r.status} {r.body[:200]!r}")
        wait_until(lambda: f"argument: {arg}\n".encode() in logs(), 5)
    http1.request("POST", "/stop")
    lines = set(logs().decode(errors="replace").split("\n"))
    wrong = [arg for arg in ARGUMENTS if f"argument: {arg}" not in lines]
    ctx.row(f"{len(ARGUMENTS)} starts whose argument holds spaces, double quotes, backslashes (inside, at the end, "
            "before a quote), a tab, and %, ^, &, |, <, >, !",
            "each reaches the child as one argument, byte for byte",
            f"{len(ARGUMENTS) - len(wrong)} intact" + (f"; not intact: {wrong}" if wrong else ""), not wrong)


def run(ctx):
    svc = ctx.start_service()
    workdir = ctx.workdir()
    logs()  # the log exists before the baseline is taken
    fds, threads = svc.fd_count(), svc.threads()
    for case in (endless_line, invalid_utf8, exits_at_once, grandchild_keeps_pipe,
                 stdout_absent if ctx.windows else stdout_flood):
        case(ctx, svc, workdir, fds, threads)
    if ctx.windows:
        argument_quoting(ctx, svc, workdir, fds, threads)
    ctx.check_afterwards(svc)
