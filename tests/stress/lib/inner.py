"""Runs one scenario inside the private network namespace that `run` made
for it: brings loopback up, lifts the descriptor limit, runs the scenario and
writes its rows as JSON to the result file. With the target "windows" the
service is the Windows build, run under Wine in a prefix of the scenario's
own (lib/winservice.py)."""

import importlib
import json
import os
import resource
import shutil
import subprocess
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from lib import cpus  # noqa: E402
from lib import service as service_mod  # noqa: E402
from lib import winservice  # noqa: E402
from lib.report import Row  # noqa: E402


class Context:
    def __init__(self, name, build_dir, fast, windows=False):
        self.name = name
        self.fast = fast
        self.windows = windows
        self.rows = []
        self.services = []
        self.workdirs = []
        self.prefix = None
        self.service_processors = None  # where start_service last started one, when pinned
        if windows:
            find = service_mod.find_executable
            self.service_exe = find(build_dir, "zelvora-test-service.exe")
            self.driver = winservice.Driver(find(build_dir, "zelvora-service-driver.exe"))
            # The service is given Windows paths; Wine maps Z: to /.
            self.child_exe = winservice.windows_path(find(build_dir, "zelvora-test-child.exe"))
        else:
            self.service_exe, self.child_exe = service_mod.find_binaries(build_dir)

    def row(self, sent, expected, happened, ok, scenario=None):
        self.rows.append(Row(scenario or self.name, sent, expected, happened, bool(ok)))
        return ok

    def workdir(self):
        path = service_mod.workdir(self.name)
        self.workdirs.append(path)
        return path

    def start_service(self, processors=None, descriptor_limit=None):
        """Starts the service; given processors, it (and under Wine, Wine's
        own server) runs only there; given a descriptor limit (Linux), it may
        open no more."""
        self.service_processors = processors
        with cpus.running_on(processors):
            return self._start_service(descriptor_limit)

    def _start_service(self, descriptor_limit=None):
        if self.windows:
            if self.prefix is None:
                self.prefix = winservice.WinePrefix(os.path.join(self.workdir(), "wineprefix")).up()
            svc = winservice.WindowsService(self.service_exe, self.driver, self.child_exe, self.prefix)
        else:
            svc = service_mod.Service(self.service_exe, self.workdir(), descriptor_limit)
        self.services.append(svc)
        return svc.start()

    def check_afterwards(self, svc):
        """The closing row of every scenario: the service still answers, and
        the stop control still ends it with status 0."""
        answers = svc.answers()
        status = svc.stop()
        self.row(f"afterwards: GET /ping, then {svc.STOP_TEXT}",
                 "still answering; exit status 0",
                 f"{'answering' if answers else 'NOT answering'}; exit status {status}"
                 + ("" if answers and status == 0 else f"; stderr: {svc.stderr_tail()}"),
                 answers and status == 0)


def lift_descriptor_limit():
    """Soft limit up to the hard one; the service inherits both."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def reap_until(pid):
    """The namespace's first process reaps every orphan until `pid` ends, and
    returns its exit status. Wine starts each process through a double fork,
    so every Wine process ends up a child of this one."""
    while True:
        child, status = os.wait()
        if child == pid:
            return os.waitstatus_to_exitcode(status)


def main():
    name, build_dir, fast, result_path = sys.argv[1], sys.argv[2], sys.argv[3] == "fast", sys.argv[4]
    windows = len(sys.argv) > 5 and sys.argv[5] == "windows"
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    lift_descriptor_limit()
    if windows:
        scenario = os.fork()
        if scenario:
            sys.exit(reap_until(scenario))
    ctx = Context(name, build_dir, fast, windows)
    try:
        importlib.import_module(f"scenarios.{name}").run(ctx)
    except Exception:  # a broken scenario is a failed row, not a lost table
        ctx.row("(scenario aborted)", "runs to the end", traceback.format_exc()[-600:], False)
    finally:
        for svc in ctx.services:
            svc.kill()
        with open(result_path, "w") as f:
            json.dump([r.to_dict() for r in ctx.rows], f)
        if ctx.prefix is not None:
            ctx.prefix.down()
        for path in ctx.workdirs:
            shutil.rmtree(os.path.dirname(path), ignore_errors=True)


if __name__ == "__main__":
    main()
