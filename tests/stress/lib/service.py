"""Starts the service (zelvora-test-service) the way a service manager does and watches it.

The service only runs when NOTIFY_SOCKET names a socket to report READY=1 on,
so this plays that part: it binds a datagram socket, starts the executable
with the variable set, waits for the report and then for the port to answer.
It also reads the service's RSS, descriptor and thread counts from /proc.
"""

import os
import resource
import signal
import socket
import subprocess
import tempfile
import time

from lib import http1

PORT = 47890


def proc_status(pid, key):
    """A number from /proc/PID/status (VmRSS in KiB, Threads...); 0 once gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def find_executable(build_dir, name):
    for folder, _, files in os.walk(build_dir):
        if name in files and os.access(os.path.join(folder, name), os.X_OK):
            return os.path.join(folder, name)
    raise SystemExit(f"stress: no {name} under {build_dir}; build the service first")


def find_binaries(build_dir):
    return find_executable(build_dir, "zelvora-test-service"), find_executable(build_dir, "zelvora-test-child")


class Service:
    STOP_TEXT = "SIGTERM"
    DESCRIPTORS = "descriptors"
    HELD_CHILD_HANDLES = 1  # an ended child the hub still holds: its pidfd

    def __init__(self, executable, workdir, descriptor_limit=None):
        self.executable = executable
        self.workdir = workdir
        self.descriptor_limit = descriptor_limit  # soft and hard, for the service alone
        self.proc = None
        self.stdout_path = os.path.join(workdir, "service.stdout")
        self.stderr_path = os.path.join(workdir, "service.stderr")

    def start(self, ready_timeout=15.0):
        notify_path = os.path.join(self.workdir, "notify.sock")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        notify.settimeout(ready_timeout)
        env = dict(os.environ, NOTIFY_SOCKET=notify_path)
        limit = self.descriptor_limit

        def lower_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([self.executable], stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, env=env, cwd=self.workdir,
                                         start_new_session=True, preexec_fn=lower_limit if limit else None)
        try:
            deadline = time.monotonic() + ready_timeout
            while b"READY=1" not in notify.recv(4096):
                if time.monotonic() > deadline:
                    raise RuntimeError("no READY=1")
        except (socket.timeout, RuntimeError) as e:
            raise RuntimeError(f"service did not report READY=1: {e}; stderr: {self.stderr_tail()}")
        finally:
            notify.close()
        deadline = time.monotonic() + ready_timeout
        while True:
            try:
                if http1.request("GET", "/ping").status == 200:
                    return self
            except OSError:
                pass
            if time.monotonic() > deadline or not self.alive():
                raise RuntimeError(f"service never answered /ping; stderr: {self.stderr_tail()}")
            time.sleep(0.05)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def answers(self):
        """True when the process runs and a fresh connection gets its ping."""
        if not self.alive():
            return False
        try:
            return http1.request("GET", "/ping", timeout=5).status == 200
        except OSError:
            return False

    def stop(self, timeout=10.0):
        """Sends the stop control (SIGTERM); returns the exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return "hung on SIGTERM"
        return self.proc.returncode

    def kill(self):
        if self.alive():
            self.proc.kill()

    def rss_kib(self):
        return proc_status(self.proc.pid, "VmRSS")

    def threads(self):
        return proc_status(self.proc.pid, "Threads")

    def fd_count(self):
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except OSError:
            return 0

    def children(self):
        """(pid, state) of the service's direct children, zombies included."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rfind(")") + 2:].split()
            if int(fields[1]) == self.proc.pid:
                found.append((int(entry), fields[0]))
        return found

    def helper_children_anywhere(self, child_exe):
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

    def stderr_tail(self, limit=400):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read()[-limit:].decode("utf-8", "replace").strip()
        except OSError:
            return ""


class RssSampler:
    """Samples the service's RSS on a thread; keeps the peak."""

    def __init__(self, service, interval=0.05):
        import threading
        self.service = service
        self.interval = interval
        self.peak = service.rss_kib()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self.interval):
            self.peak = max(self.peak, self.service.rss_kib())

    def finish(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def workdir(name):
    """A folder of the run's own, one level below a private folder in /tmp:
    a program folder directly in a sticky folder is refused by the service."""
    path = os.path.join(tempfile.mkdtemp(prefix=f"zelvora-stress-{name}-"), "d")
    os.mkdir(path)
    return path
