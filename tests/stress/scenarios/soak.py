"""Scenario 6: soak. Many clients over both protocols do random
start/stop/logs/ping; every request must be answered, nothing may deadlock,
no child may be left that the hub does not hold, and the service's descriptor
count and RSS must be as flat at the end as at the start."""

import json
import os
import subprocess
import sys
import threading
import time

from lib import http1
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


def helper_children_anywhere(child_exe):
    """Live helper-child processes in this PID namespace (zombies excluded)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == child_exe:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def idle_state(svc):
    http1.request("POST", "/stop")
    time.sleep(1.5)  # readers of stopped children drain and end
    return svc.fd_count(), svc.rss_kib(), svc.threads()


def run(ctx):
    svc = ctx.start_service()
    actions = actions_arg(["--stderr", "soak child up\\n", "--sleep", "300", "--stderr", "soak child done\\n"])
    clients, seconds = (16, 10) if ctx.fast else (64, 60)

    soak(ctx, clients, 3, actions)  # warm-up: allocator and thread pools reach their working size
    fds0, rss_idle0, threads0 = idle_state(svc)
    series, stop = [], threading.Event()
    sampler = threading.Thread(target=rss_series, args=(svc, stop, series))
    sampler.start()
    totals = soak(ctx, clients, seconds, actions)
    stop.set()
    sampler.join()
    fds1, rss_idle1, threads1 = idle_state(svc)
    zombies, stray = svc.children(), helper_children_anywhere(ctx.child_exe)

    # Under load RSS reaches a working size; compare the load's first fifth
    # (once warm) with its end, so a leak shows as growth between them.
    fifth = max(1, len(series) // 5)
    rss0, rss1 = max(series[:fifth], default=0), max(series[-fifth:], default=0)
    rss_allowed = max(4096, rss0 // 10)
    ok = (not totals["failures"] and not totals["hung"] and totals["answered"] > 0 and not zombies and not stray
          and fds1 <= fds0 and rss1 - rss0 <= rss_allowed)
    ctx.row(f"{clients} clients (half HTTP/1.1, half h2c) doing random ping/logs/start/stop for {seconds} s",
            f"every request answered 200; no client stuck; after a last stop no child or zombie left; "
            f"descriptors flat; RSS under load from its first fifth to its end within +{rss_allowed // 1024} MiB",
            f"{totals['answered']} answered ({totals['answered'] / seconds:.0f}/s), {totals['failures']} failed"
            + (f" {totals['errors'][:3]}" if totals["errors"] else "")
            + f", {totals['hung']} client processes stuck, slowest {totals['slowest_s'] * 1000:.0f} ms; "
            f"children left {zombies}, stray helper children {stray}; descriptors {fds0} -> {fds1}; "
            f"RSS under load {rss0 // 1024} -> {rss1 // 1024} MiB (idle {rss_idle0 // 1024} -> {rss_idle1 // 1024} MiB); "
            f"threads {threads0} -> {threads1}", ok)
    ctx.check_afterwards(svc)
