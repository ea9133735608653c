"""Scenario 5: the launch race.

While starts run from several clients, another process keeps renaming,
replacing, rewriting and re-linking the file they name, switching between the
accepted program and two impostors (a compiled program and a shell script).
Every impostor that runs appends a line to a marker file, so any launch of
bytes other than the accepted ones is seen, whichever way it got in."""

import os
import subprocess
import sys
import threading
import time

from lib import http1

IMPOSTOR_C = r"""
#include <stdio.h>
int main(void) {
  FILE* f = fopen(MARKER, "a");
  if (f) { fputs("compiled impostor ran\n", f); fclose(f); }
  return 0;
}
"""


def make_impostors(workdir, marker):
    source = os.path.join(workdir, "impostor.c")
    with open(source, "w") as f:
        f.write(IMPOSTOR_C)
    compiled = os.path.join(workdir, "impostor")
    subprocess.run(["cc", "-O1", f'-DMARKER="{marker}"', "-o", compiled, source], check=True)
    script = os.path.join(workdir, "impostor.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\necho 'script impostor ran' >> '{marker}'\n")
    return [compiled, script]


def starter(path, count, until, results, lock):
    """At least `count` starts, and more until the monotonic time `until`."""
    body = http1.start_body(path, "race")
    with http1.connect(timeout=30) as sock:
        reader = http1.Reader(sock)
        done = 0
        while done < count or time.monotonic() < until:
            done += 1
            sock.sendall(http1.encode("POST", "/start", body=body))
            text = reader.read_response().body.decode(errors="replace")
            kind = "launched" if not text else "refused" if text.startswith("The SHA256 hash") else "error: " + text[:80]
            with lock:
                results[kind] = results.get(kind, 0) + 1


def run(ctx):
    svc = ctx.start_service()
    workdir = ctx.workdir()
    marker = os.path.join(workdir, "impostors-ran")
    impostors = make_impostors(workdir, marker)
    target = os.path.join(workdir, "program")
    with open(ctx.child_exe, "rb") as f, open(target, "wb") as out:
        out.write(f.read())
    os.chmod(target, 0o755)

    # The swaps are slower than the starts, so the starts go on for a while
    # after the count is reached: many checks then overlap many swaps.
    total, clients, seconds = (200, 4, 4) if ctx.fast else (1000, 4, 15)
    mutator = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "..", "lib", "mutator.py"),
                                target, ctx.child_exe, *impostors], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    results, lock = {}, threading.Lock()
    until = time.monotonic() + seconds
    threads = [threading.Thread(target=starter, args=(target, total // clients, until, results, lock))
               for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    changes = int(mutator.communicate(b"", timeout=30)[0] or 0)
    http1.request("POST", "/stop")
    ran = open(marker).read().splitlines() if os.path.exists(marker) else []
    errors = {k: v for k, v in results.items() if k.startswith("error")}
    # A writer that opens the file while it is checked holds it open for
    # writing, so executing it fails with "Text file busy": a refusal, safe.
    unexpected = [k for k in errors if "Text file busy" not in k]
    ctx.row(f"{sum(results.values())} starts from {clients} clients in {seconds} s or more while the file changed "
            f"{changes} times "
            "(rename over, rewrite in place, symlink swap, delete and recreate; accepted bytes or an impostor)",
            "no impostor ever runs while accepted bytes do launch; an accepted start either launches or fails "
            "only with \"Text file busy\" (a writer was waiting)",
            f"launched {results.get('launched', 0)}, refused {results.get('refused', 0)}, launch errors "
            f"{sum(errors.values())} {list(errors)[:2]}; impostor runs {len(ran)}",
            not ran and results.get("launched", 0) > 0 and not unexpected and sum(results.values()) >= total
            and changes > 0)
    ctx.check_afterwards(svc)
