"""Keeps a flooding client off the processors the service runs on.

A flood written by a Python client takes a whole processor by itself. Left to
the kernel, the client, the service and the latency probe share every
processor, and a ping then waits on whichever of them the kernel runs first:
the figure measures the machine, not the service. With the client on a
processor of its own, a ping waits only for what the service does with its
share: how long it lets one connection keep a thread.

split() returns (service processors, client processors), or (None, None) on a
machine with a single processor, where nothing is pinned."""

import contextlib
import os


def split():
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 2:
        return None, None
    return set(usable[:-1]), {usable[-1]}


def pin(pid, processors):
    """Pins process `pid` (its first thread; threads it starts later follow)."""
    if processors:
        os.sched_setaffinity(pid, processors)


@contextlib.contextmanager
def running_on(processors):
    """Runs the block on `processors`: processes started in it inherit them.
    Afterwards this thread runs where it ran before."""
    before = os.sched_getaffinity(0)
    pin(0, processors)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)
