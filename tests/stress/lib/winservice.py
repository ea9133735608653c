"""Runs zelvora-test-service.exe as a Windows service under Wine and watches it.

Each scenario gets its own Wine prefix (scripts/lib/wine-prefix.bash), made
inside the scenario's network and PID namespace, so the prefix's wineserver
and every Wine process end with the scenario. The service is installed,
started and stopped through the service control manager with the project's
driver program (tools/windows_service_driver).

Wine processes are Linux processes, so the service's RSS and threads come from
/proc of the Linux process whose command line is the service's Windows path.
Windows handles are not Linux descriptors: fd_count() is the service's count
of Windows handles, from the system's handle table through the driver (Wine's
GetProcessHandleCount answers 0), events aside: the C runtime's mutexes each
make an event once, on their first contention, and keep it; sockets, pipes,
processes and threads are all counted.

Thread safety: one scenario thread drives the service; rss_kib() may also be
called from a sampler thread.
"""

import os
import signal
import subprocess
import time

from lib import http1
from lib.service import Service, proc_status

SERVICE_NAME = "ZelvoraHelperService"
PREFIX_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                             "scripts", "lib", "wine-prefix.bash")
WINE_ENV = {"WINEARCH": "win64", "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WinePrefix:
    """One private prefix; up() exports WINEPREFIX for every Wine process the
    scenario starts."""

    def __init__(self, path):
        self.path = path

    def _bash(self, call):
        subprocess.run(["bash", "-c", f'source "$0" && {call} "$1"', PREFIX_SCRIPT, self.path],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=180)

    def up(self):
        os.environ.update(WINE_ENV, WINEPREFIX=self.path)
        self._bash("wine_prefix_up")
        return self

    def down(self):
        self._bash("wine_prefix_down")

    def service_output(self):
        """What the prefix's Wine daemons, the service manager among them,
        and the services they start write: the warm-up process's log."""
        return self.path + ".warmup.log"


class Driver:
    def __init__(self, executable):
        self.executable = executable

    def __call__(self, *args, timeout=60):
        """Runs one driver command; its key=value lines as a dict."""
        proc = subprocess.run(["wine", self.executable, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
        values = {}
        for line in proc.stdout.decode(errors="replace").replace("\r", "").splitlines():
            key, sep, value = line.partition("=")
            if sep:
                values[key] = value
        return values

    def watch_exit(self, pid, timeout):
        """Holds process `pid` from a background driver, so its exit code stays
        readable once something else ends it; returns a function that waits
        for the end and gives the driver's key=value lines as a dict."""
        proc = subprocess.Popen(["wine", self.executable, "wait-exit", str(pid), str(int(timeout * 1000))],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lines = [proc.stdout.readline().decode(errors="replace")]  # "waiting=1" once held

        def ended():
            rest, _ = proc.communicate(timeout=timeout + 30)
            values = {}
            for line in lines + rest.decode(errors="replace").splitlines():
                key, sep, value = line.replace("\r", "").strip().partition("=")
                if sep:
                    values[key] = value
            return values
        return ended


def wine_processes(image_path):
    """(Linux pid, state) of the live Wine processes whose command line starts
    with `image_path` (a Windows path, compared case-insensitively)."""
    wanted, found = image_path.lower().encode(), []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read()
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if command.lower().startswith(wanted):
            found.append((int(entry), stat[stat.rfind(")") + 2:].split()[0]))
    return found


class WindowsService:
    STOP_TEXT = "the stop control through the service manager"
    DESCRIPTORS = "handles (events aside)"
    HELD_CHILD_HANDLES = 2  # an ended child the hub still holds: process and thread

    def __init__(self, executable, driver, child_exe, prefix):
        self.executable = windows_path(executable)
        self.driver = driver
        self.child_exe = child_exe  # the helper child's Windows path
        self.prefix = prefix
        self.linux_pid = None
        self.windows_pid = None
        self.exit_status = None

    def start(self, ready_timeout=60.0):
        installed = self.driver("install", SERVICE_NAME, self.executable)
        if installed.get("installed") != "1":
            raise RuntimeError(f"service not installed: {installed}")
        started = self.driver("start", SERVICE_NAME)
        if started.get("started") != "1":
            raise RuntimeError(f"service not started: {started}; output: {self.stderr_tail()}")
        deadline = time.monotonic() + ready_timeout
        while True:
            try:
                if http1.request("GET", "/ping", timeout=5).status == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"service never answered /ping; output: {self.stderr_tail()}")
            time.sleep(0.1)
        self.windows_pid = self.driver("query", SERVICE_NAME).get("pid")
        found = wine_processes(self.executable)
        if len(found) != 1 or not self.windows_pid:
            raise RuntimeError(f"service process not found: Linux {found}, Windows pid {self.windows_pid}")
        self.linux_pid = found[0][0]
        return self

    def alive(self):
        if self.linux_pid is None:
            return False
        try:
            with open(f"/proc/{self.linux_pid}/stat") as f:
                stat = f.read()
        except OSError:
            return False
        return stat[stat.rfind(")") + 2:].split()[0] != "Z"

    answers = Service.answers  # the same check: alive, and a fresh connection gets its ping

    def stop(self, timeout=20.0):
        """Sends the stop control; returns the service process's exit code,
        read from the process itself once it has ended."""
        if self.windows_pid is None:
            return None
        if self.exit_status is None:
            ended = self.driver.watch_exit(self.windows_pid, timeout)
            self.driver("control", SERVICE_NAME, "1")
            waited = ended()
            self.exit_status = int(waited["exit_code"]) if "exit_code" in waited else \
                f"not ended by the stop control ({waited})"
        return self.exit_status

    def kill(self):
        """Nothing to do: the prefix goes down with the scenario."""

    def rss_kib(self):
        return proc_status(self.linux_pid, "VmRSS")

    def threads(self):
        """Linux threads of the Wine process: the service's own threads and
        Wine's few of its own."""
        return proc_status(self.linux_pid, "Threads")

    def fd_count(self):
        counts = self.driver("handle-types", self.windows_pid)
        return int(counts.get("handles", 0)) - int(counts.get("type.Event", 0))

    def cpu_seconds(self):
        """CPU time used so far by the service's process and by the prefix's
        wineserver, which carries out every socket call of Wine processes."""
        def used(pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            except (OSError, IndexError):
                return 0.0
        servers = wine_processes("/usr/lib/wine/wineserver")
        return used(self.linux_pid), sum(used(pid) for pid, _ in servers)

    def children(self):
        """The helper children that run (a Windows child leaves no zombie)."""
        return wine_processes(self.child_exe)

    def helper_children_anywhere(self, _child_exe):
        return [pid for pid, _ in wine_processes(self.child_exe)]

    def end_console_hosts(self):
        """Ends the console hosts that Wine left behind; returns how many.

        Wine gives each console program started without a console (as the
        service's children are) a conhost.exe of its own, and starts it
        inheriting every inheritable handle of the child: its copy of the
        standard-error pipe among them. A child that exits at once can leave
        its conhost.exe running for good, and the service's reader, which by
        design reads until the last writer has gone, then waits on it. Only
        called when no helper child runs."""
        if self.children():
            return 0
        hosts = wine_processes("C:\\windows\\system32\\conhost.exe")
        for pid, _ in hosts:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        return len(hosts)

    def stderr_tail(self, limit=400):
        try:
            with open(self.prefix.service_output(), "rb") as f:
                return f.read()[-limit:].decode("utf-8", "replace").strip()
        except OSError:
            return ""
