"""Ping latency as a separate client sees it, measured in its own process so
that a flooding client in the test process cannot skew it.

Probe() starts the process; finish() stops it and returns the figures.
Given processors, the probe runs only there (lib/cpus.py)."""

import json
import os
import select
import subprocess
import sys
import time

if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from lib import cpus, http1


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Probe:
    """Returns once the probe has had its first answer, so a flood that
    follows is measured from its first moment."""

    def __init__(self, interval_ms=10, processors=None):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), str(interval_ms)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cpus.pin(self.proc.pid, processors)
        self.proc.stdout.readline()

    def finish(self):
        out, _ = self.proc.communicate(b"", timeout=60)
        return json.loads(out)


def measure(seconds, interval_ms=10, processors=None):
    probe = Probe(interval_ms, processors)
    time.sleep(seconds)
    return probe.finish()


def main():
    interval = int(sys.argv[1]) / 1000.0
    latencies, failures, sock, reader = [], 0, None, None
    request = http1.encode("GET", "/ping")
    ready = False
    while ready is False or not select.select([sys.stdin], [], [], interval)[0]:
        try:
            if sock is None:
                sock = http1.connect(timeout=10)
                reader = http1.Reader(sock)
            began = time.perf_counter()
            sock.sendall(request)
            ok = reader.read_response().status == 200
            latencies.append((time.perf_counter() - began) * 1000.0)
            failures += not ok
            if not ready:
                ready = True
                sys.stdout.write("ready\n")
                sys.stdout.flush()
                latencies.clear()
        except OSError:
            failures += 1
            sock = None
    json.dump({"count": len(latencies), "failures": failures,
               "p50_ms": percentile(latencies, 0.5), "p99_ms": percentile(latencies, 0.99),
               "max_ms": max(latencies, default=float("nan"))}, sys.stdout)


if __name__ == "__main__":
    main()
