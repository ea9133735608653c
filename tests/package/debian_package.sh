#!/usr/bin/env bash
# The Debian package as a user installs it: a Debian 12 root booted with its
# own systemd as PID 1 in systemd-nspawn (private network, its changes thrown
# away), the package installed with apt by the README's command, then:
# active and enabled, /ping answers the pinned digest, the README's zelvoractl
# commands start the demo child, show its line and stop it, the packaged demo
# child acts on none of the test child's actions (demo_child_acts_on_nothing.sh),
# `systemctl stop` ends the service with status 0, start and restart, an
# upgrade from the previous release, removal (service gone, the launched
# program stopped through the service first, as its audit record in the
# journal shows) and purge (nothing left). The socket unit holds
# 127.0.0.1:47890 and [::1]:47890 throughout: user nobody cannot listen there
# while the service is stopped or restarts, and neither a restart nor the
# upgrade restarts the socket.
#
# Then, with the variants that pin the test child (test_child_variants.sh),
# a child that writes a line every 100 ms for ever: `systemctl restart` and
# an upgrade keep it (the same PID, its new lines in /logs, none missing);
# after `systemctl stop` it keeps running and writing; `systemctl start`
# takes it back without its log and /stop ends it; removal ends it.
#
# The root comes from debootstrap once and is cached under /var/tmp, keyed by
# its package list (the base below plus the package's own dependencies, with
# the versions it asks for).
#
# Usage: debian_package.sh README DEB PREVIOUS_DEB TEST_CHILD_DEB PREVIOUS_TEST_CHILD_DEB
# Exits 77 (skipped) when the machine cannot run it: not root, no
# systemd-nspawn or debootstrap, no Debian mirror, or a container that does
# not boot.
set -euo pipefail
source "$(dirname "$0")/lib.bash"
README_PLATFORM="Debian 12 and Ubuntu"

readme=$(realpath "$1") deb=$(realpath "$2") previous_deb=$(realpath "$3")
test_child_deb=$(realpath "$4") previous_test_child_deb=$(realpath "$5")
[[ $(id -u) -eq 0 ]] || skip "the Debian package test needs root (systemd-nspawn)"
for tool in systemd-nspawn debootstrap nsenter; do
  command -v "$tool" >/dev/null || skip "the Debian package test needs $tool (scripts/bootstrap --package)"
done
[[ -d /sys/fs/cgroup ]] || skip "no cgroup file system: systemd cannot boot in a container here"

version=$(dpkg-deb -f "$deb" Version)
previous_version=$(dpkg-deb -f "$previous_deb" Version)
BASE=(systemd systemd-sysv dbus libpam-systemd curl)

# --- the cached root ---------------------------------------------------------
# The key holds the versions the package asks for: a root older than they
# are is built anew (the container has no network to upgrade from).
depends=$(dpkg-deb -f "$deb" Depends)
dependencies=$(tr ',' '\n' <<<"$depends" | sed -e 's/(.*)//' -e 's/|.*//' -e 's/ //g' | grep -v '^$')
packages=$(printf '%s\n' "${BASE[@]}" $dependencies | sort -u | paste -sd, -)
root=/var/tmp/zelvora-nspawn-bookworm-$(printf '%s\n%s\n' "$packages" "$depends" | sha256sum | cut -c1-16)
if [[ ! -x $root/lib/systemd/systemd ]]; then
  # The mirror is the machine's own (its apt sources), so the root matches it.
  mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' 'Codename: bookworm' 2>/dev/null |
    grep -v security | head -n 1)
  [[ -n $mirror ]] || mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null)
  [[ -n $mirror ]] || skip "no Debian mirror in this machine's apt sources"
  echo "# debootstrap bookworm with $packages from $mirror into $root"
  # A folder and a log of this run's own: two runs building the same root at
  # once must not remove each other's work.
  partial=$(mktemp -d "$root.partial.XXXXXX")
  chmod 755 "$partial"  # the container's / (mktemp makes it 700)
  if ! debootstrap --variant=minbase --include="$packages" bookworm "$partial" "$mirror" >"$partial.log" 2>&1; then
    tail -n 20 "$partial.log"
    rm -rf "$partial" "$partial.log"
    skip "debootstrap failed (log above): no Debian root to boot"
  fi
  rm -f "$partial.log"
  # The first run to finish provides the root; a later one leaves it as it is.
  if [[ -x $root/lib/systemd/systemd ]]; then
    rm -rf "$partial"
  else
    rm -rf "$root"
    mv "$partial" "$root"
  fi
fi

# --- boot ----------------------------------------------------------------------
work=$(mktemp -d /var/tmp/zelvora-package-test.XXXXXX)
cp "$deb" "$previous_deb" "$(dirname "$0")/demo_child_acts_on_nothing.sh" "$work/"
mkdir "$work/test-child"
cp "$test_child_deb" "$previous_test_child_deb" "$work/test-child/"
# The impostor of the socket checks (below); the container's perl-base has Socket.
cat >"$work/impostor.pl" <<'PERL'
use Socket qw(:all);
my $seconds = shift;
my ($bound, $tries, $error, $end) = (0, 0, "none", time + $seconds);
do {
  for my $address (@ARGV) {
    my $v6 = $address =~ /:/;
    socket(my $s, $v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0) or die "socket: $!";
    setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1);
    setsockopt($s, SOL_SOCKET, 15, 1);  # SO_REUSEPORT
    setsockopt($s, IPPROTO_IPV6, IPV6_V6ONLY, 1) if $v6;
    my $at = $v6 ? pack_sockaddr_in6(47890, inet_pton(AF_INET6, $address))
                 : pack_sockaddr_in(47890, inet_aton($address));
    $tries++;
    if (bind($s, $at) && listen($s, 1)) { $bound++ } else { $error = "$!" }
    close($s);
  }
} while (time < $end);
print "$bound of $tries bound ($error)\n";
PERL
chmod 644 "$work/impostor.pl"
# nspawn puts its payload and supervisor cgroups under the one it starts in:
# give it one of its own in every hierarchy, and remove them all afterwards.
cgroup=zelvora-package-test-$$
cgroups=()
for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  [[ -e $hierarchy/cgroup.procs ]] || continue
  mkdir "$hierarchy/$cgroup" && cgroups+=("$hierarchy/$cgroup")
done
nspawn_pid="" leader=""
cleanup() {
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # An orderly shutdown of the container. A systemd that has not yet set up
    # its signal handling loses that request, so it is ended after a while.
    kill -TERM "$nspawn_pid"
    for _ in $(seq 1 150); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.2
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      [[ -n $leader ]] && kill -KILL "$leader" 2>/dev/null
      kill -KILL "$nspawn_pid" 2>/dev/null
    fi
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  # Whatever is left in the run's cgroups is the container's (its PID 1 when
  # nspawn went away first): end it, then remove the cgroups.
  for dir in "${cgroups[@]}"; do
    for _ in $(seq 1 50); do
      pids=$(find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null)
      [[ -z $pids ]] && break
      kill -KILL $pids 2>/dev/null || true
      sleep 0.1
    done
    find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
  rm -rf "$work" "$work.console"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

(
  for dir in "${cgroups[@]}"; do echo "$BASHPID" >"$dir/cgroup.procs"; done
  exec systemd-nspawn --quiet --boot --directory="$root" --volatile=overlay \
    --register=no --keep-unit --private-network --bind-ro="$work:/root/packages" \
    >"$work.console" 2>&1 </dev/null
) &
nspawn_pid=$!
# The container's PID 1 is the child of nspawn that runs systemd (nspawn's
# other children come and go while it sets the container up).
for _ in $(seq 1 200); do
  leader=$( (ps -o pid=,comm= --ppid "$nspawn_pid" || true) | awk '$2 == "systemd" {print $1; exit}')
  [[ -n $leader ]] && break
  sleep 0.1
done
# Every command runs inside the container with its time limit there, so an
# overrun is ended in the container and does not stall its shutdown.
in_container() {
  nsenter --target "$leader" --all env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive timeout 120 "$@"
}
in_shell() { in_container sh -c "$1"; }
# systemctl reaches PID 1 once systemd has made its socket; until then it
# fails at once.
state=""
boot_deadline=$((SECONDS + 180))
while [[ -n $leader && -z $state ]] && ((SECONDS < boot_deadline)); do
  state=$(in_container systemctl is-system-running --wait 2>/dev/null || true)
  [[ -n $state ]] || sleep 0.5
done
if [[ $state != running && $state != degraded ]]; then
  tail -n 20 "$work.console" 2>/dev/null || true
  skip "the Debian 12 container did not boot (state '${state:-none}')"
fi
echo "# container up: $state"
# Where user nobody can read it (/root is not): /run, a tmpfs that no
# check of leftover files looks at.
in_container cp /root/packages/impostor.pl /run/impostor.pl

# --- the package ---------------------------------------------------------------
UNIT=zelvora-helper
URL=http://127.0.0.1:47890
CHILD=/usr/libexec/zelvora-helper/zelvora-helper-child
ping() { in_container curl -s --max-time 10 "$URL/ping" || true; }
wait_for_ping() {
  for _ in $(seq 1 50); do
    [[ -n $(ping) ]] && return
    sleep 0.2
  done
}
main_pid() { in_container systemctl show -p MainPID --value "$UNIT"; }
# When the socket unit last started listening: the same value means the same sockets.
socket_since() { in_container systemctl show -p ActiveEnterTimestampMonotonic --value "$UNIT.socket"; }
# An impostor: user nobody tries to listen on each address given at port
# 47890 (asking for address and port reuse) until SECONDS have passed (0:
# once each), and prints how many of its attempts bound and the last error.
impostor() {  # impostor SECONDS ADDRESS...
  in_container setpriv --reuid=nobody --regid=nogroup --clear-groups perl /run/impostor.pl "$@"
}
install() {  # install VERSION [FOLDER]: the README's command, in the folder holding the packages
  in_shell "cd /root/packages/${2:-} && $(readme_step "$readme" "$1" 'apt install ./')" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; return 1; }
}

install "$previous_version"
check "the previous release installs" "install ok installed $previous_version" \
  "$(in_container dpkg-query -W -f '${Status} ${Version}' zelvora-helper)"
check "it is active after install" active "$(in_container systemctl is-active "$UNIT")"
wait_for_ping
old_pid=$(main_pid)
old_socket_since=$(socket_since)

install "$version"
check "the upgrade installs this release" "install ok installed $version" \
  "$(in_container dpkg-query -W -f '${Status} ${Version}' zelvora-helper)"
check "it is active after the upgrade" active "$(in_container systemctl is-active "$UNIT")"
check "the upgrade restarted it" restarted "$([[ $(main_pid) != "$old_pid" ]] && echo restarted || echo "same pid $old_pid")"
check "the upgrade kept the socket listening" "$old_socket_since" "$(socket_since)"
check "it is enabled" enabled "$(in_container systemctl is-enabled "$UNIT")"
check "its socket is enabled and listening" "enabled active" \
  "$(in_container systemctl is-enabled "$UNIT.socket") $(in_container systemctl is-active "$UNIT.socket")"
check "the README's status command succeeds" 0 \
  "$(in_shell "$(readme_step "$readme" "$version" 'systemctl status')" >/dev/null; echo $?)"
check "the service is installed in /usr/sbin" /usr/sbin/zelvora-helper \
  "$(in_container systemctl show -p ExecStart --value "$UNIT" | sed 's/.*path=\([^ ;]*\).*/\1/')"
check "the unit is in /lib/systemd/system" /lib/systemd/system/zelvora-helper.service \
  "$(in_container systemctl show -p FragmentPath --value "$UNIT")"
check "the socket unit is in /lib/systemd/system" /lib/systemd/system/zelvora-helper.socket \
  "$(in_container systemctl show -p FragmentPath --value "$UNIT.socket")"
check "the man pages and the completion are installed" yes \
  "$(in_shell 'cd /usr/share && test -f man/man8/zelvora-helper.8.gz && test -f man/man1/zelvoractl.1.gz &&
      test -f bash-completion/completions/zelvoractl && echo yes')"

wait_for_ping
digest=$(in_container sha256sum "$CHILD" | cut -d' ' -f1)
check "/ping answers the digest of the installed demo child" "$digest" "$(ping)"
check "/ping on [::1] answers it too" "$digest" "$(in_container curl -s -g --max-time 10 'http://[::1]:47890/ping' || true)"
check "the README's zelvoractl ping prints it" "$digest" "$(in_shell "$(readme_step "$readme" "$version" 'zelvoractl ping')")"
check "the package states that digest" "$digest" \
  "$(in_container dpkg-query -W -f '${Description}' zelvora-helper |
      grep -A1 'Pinned SHA-256 digest of this build:' | tail -n 1 | tr -d ' ')"

# The README's demo start, then the log line it promises.
# start says which PID it launched where the service reports its status.
check "the README's zelvoractl start launches the demo child" "0 " \
  "$(output=$(in_shell "$(readme_step "$readme" "$version" 'zelvoractl start /usr')" 2>&1); echo "$? $output" |
      sed -E 's/^0 started PID [0-9]+.*$/0 /')"
logs=""
for _ in $(seq 1 50); do
  logs=$(in_shell "$(readme_step "$readme" "$version" 'zelvoractl logs')")
  [[ -n $logs ]] && break
  sleep 0.2
done
check "the README's zelvoractl logs shows the demo child's line" "argument: hello" "$logs"
check "the demo child is the one program in its folder" zelvora-helper-child \
  "$(in_shell 'ls -A /usr/libexec/zelvora-helper')"
check "the packaged demo child acts on no argument" "" \
  "$(in_shell "mkdir -p /tmp/demo-run && bash /root/packages/demo_child_acts_on_nothing.sh $CHILD /tmp/demo-run")"
check "the README's zelvoractl stop succeeds" 0 \
  "$(in_shell "$(readme_step "$readme" "$version" 'zelvoractl stop')" >/dev/null; echo $?)"
check "the journal records root's stop" 1 \
  "$(in_container journalctl -u "$UNIT" CONTROL_ACTION=stop CALLER_UID=0 -o cat | grep -c . || true)"

stop_status=0
in_container systemctl stop "$UNIT" || stop_status=$?
check "systemctl stop succeeds" 0 "$stop_status"
check "the service ended with status 0" "0 success" \
  "$(in_container systemctl show -p ExecMainStatus --value "$UNIT") $(in_container systemctl show -p Result --value "$UNIT")"
check "it is inactive after the stop" inactive "$(in_container systemctl is-active "$UNIT" || true)"
check "the socket holds the port while the service is stopped" "0 of 2 bound (Address already in use)" \
  "$(impostor 0 127.0.0.1 ::1)"
check "a connection starts the stopped service again" "$digest active" \
  "$(ping) $(in_container systemctl is-active "$UNIT" || true)"

pid=$(main_pid) since=$(socket_since)
# An impostor keeps trying through a restart.
restart_race=$(in_shell "setpriv --reuid=nobody --regid=nogroup --clear-groups perl /run/impostor.pl 3 127.0.0.1 ::1 &
  sleep 0.5; systemctl restart $UNIT; wait")
wait_for_ping
check "restart runs a new process that answers" "new $digest" \
  "$([[ $(main_pid) != "$pid" ]] && echo new || echo same) $(ping)"
check "restart keeps the socket listening" "$since" "$(socket_since)"
check "no impostor listened during the restart" "0 of" "$(cut -c1-4 <<<"$restart_race")"

# Both stopped (the way to stop the service for good): the port is free and
# nothing answers; starting the service brings its socket back.
in_container systemctl stop "$UNIT.socket" "$UNIT"
check "with its socket stopped too, nothing answers" "" "$(ping)"
in_container systemctl start "$UNIT"
wait_for_ping
check "start brings both back" "$digest active" "$(ping) $(in_container systemctl is-active "$UNIT.socket")"

# apt asks before it removes anything: the test answers as a user would.
remove=$(readme_step "$readme" "$version" 'apt remove')
in_shell "echo y | $remove" >"$work/apt.log" 2>&1 || cat "$work/apt.log"
check "removal leaves the package configured only" "deinstall ok config-files" \
  "$(in_container dpkg-query -W -f '${Status}' zelvora-helper)"
check "removal stops the service and its socket" "inactive inactive" \
  "$(in_container systemctl is-active "$UNIT" || true) $(in_container systemctl is-active "$UNIT.socket" || true)"
check "removal takes the units away" "" \
  "$(in_shell "ls /lib/systemd/system/zelvora-helper.service /lib/systemd/system/zelvora-helper.socket 2>/dev/null")"
check "removal takes the programs away" "" "$(in_shell "ls /usr/sbin/zelvora-helper /usr/bin/zelvoractl $CHILD 2>/dev/null")"
check "nothing answers after removal" "" "$(ping)"
check "removal asked the service to stop the launched program first" 2 \
  "$(in_container journalctl -u "$UNIT" CONTROL_ACTION=stop CALLER_UID=0 -o cat | grep -c . || true)"

purge=$(readme_step "$readme" "$version" 'apt purge')
in_shell "echo y | $purge" >"$work/apt.log" 2>&1 || cat "$work/apt.log"
check "purge forgets the package" "" "$(in_container dpkg-query -W -f '${Status}' zelvora-helper 2>/dev/null || true)"
check "purge leaves no file behind" "" \
  "$(in_shell "find / -xdev \\( -path /proc -o -path /root/packages \\) -prune -o -name '*zelvora*' -print")"

# --- a child that keeps running and writing ------------------------------------
# The variants in test-child/ ship the test child in the demo child's place,
# pinned; this one writes "tick N" every 100 ms for ever and goes on when a
# write fails (as most programs do with standard error).
TICKING="actions:--ignore-write-errors --tick 100"
# The child /status shows: "PID LOG_CAPTURED", or "none".
held() {
  local status
  status=$(in_container curl -s --max-time 10 "$URL/status" || true)
  status=$(sed -n 's/.*"child":{"pid":\([0-9]*\),.*"log_captured":\([a-z]*\)}.*/\1 \2/p' <<<"$status")
  echo "${status:-none}"
}
# The numbers of the tick lines in /logs, in order.
ticks() { in_container curl -s --max-time 10 "$URL/logs" | sed -n 's/^tick \([0-9]*\)$/\1/p'; }
# "gapless" when the numbers on standard input (at least one) follow each other.
gapless() { awk 'NR > 1 && $1 != last + 1 {gap = 1} {last = $1} END {print (NR && !gap) ? "gapless" : "gap or none"}'; }
# Waits up to 5 s for a tick above N in /logs; prints the highest there.
tick_above() {
  local top=""
  for _ in $(seq 1 25); do
    top=$(ticks | tail -n 1)
    [[ -n $top ]] && ((top > $1)) && break
    sleep 0.2
  done
  echo "${top:-0}"
}
# A process as "PID START-TIME" (the same pair: the same process), "zombie"
# or "gone".
process() {
  local stat
  stat=$(in_container cat "/proc/$1/stat" 2>/dev/null || true)
  stat=${stat##*) }  # the fields after the command's name, from the state (3rd)
  if [[ -z $stat ]]; then
    echo gone
  elif [[ $stat == Z* ]]; then
    echo zombie
  else
    echo "$1 $(cut -d' ' -f20 <<<"$stat")"
  fi
}
# Its write calls so far, failed ones included.
writes() { in_container sed -n 's/^syscw: //p' "/proc/$1/io"; }
# Waits up to 10 s for process PID to end; prints its last state.
ended() {
  for _ in $(seq 1 50); do
    [[ $(process "$1") == gone ]] && break
    sleep 0.2
  done
  process "$1"
}
# Says "kept" when a restart of some kind kept the ticking child: the same
# process held, its log captured, and a tick written after the restart in
# /logs with none missing since the restart.
kept_with_log() {
  local mark
  [[ $(held) == "$child true" && $(process "$child") == "$child_process" ]] || { echo "held: $(held)"; return; }
  mark=$(ticks | tail -n 1)
  (($(tick_above "${mark:-0}") > ${mark:-0})) || { echo "no new tick after ${mark:-0}"; return; }
  ticks | gapless | sed 's/^gapless$/kept/'
}

install "$previous_version" test-child
wait_for_ping
check "the test-child variant pins the test child it ships" \
  "$(in_container sha256sum "$CHILD" | cut -d' ' -f1)" "$(ping)"
in_container zelvoractl start "$CHILD" "$TICKING" >/dev/null
child=$(held | cut -d' ' -f1)
child_process=$(process "$child")
check "the ticking child runs, its log captured" "$child true" "$(held)"
check "its ticks reach /logs" yes "$( (($(tick_above 2) > 2)) && echo yes || echo no)"

pid=$(main_pid)
in_container systemctl restart "$UNIT"
wait_for_ping
check "restart: a new service process" new "$([[ $(main_pid) != "$pid" ]] && echo new || echo same)"
check "restart keeps the child and its log (same process, new ticks in /logs, none missing)" kept "$(kept_with_log)"

pid=$(main_pid)
install "$version" test-child
wait_for_ping
check "upgrade: this release, a new service process" "$version new" \
  "$(in_container dpkg-query -W -f '${Version}' zelvora-helper) $([[ $(main_pid) != "$pid" ]] && echo new || echo same)"
check "upgrade keeps the child and its log (same process, new ticks in /logs, none missing)" kept "$(kept_with_log)"

# No connection while the service is stopped: the socket unit, which stays
# listening, would start it again.
in_container systemctl stop "$UNIT"
before=$(writes "$child")
sleep 2
check "stop: the service stays inactive, its socket listening" "inactive active" \
  "$(in_container systemctl is-active "$UNIT" || true) $(in_container systemctl is-active "$UNIT.socket" || true)"
check "stop: the child keeps running and writing for 2 s (more than 10 writes)" "$child_process more" \
  "$(process "$child") $( (($(writes "$child") - before > 10)) && echo more || echo fewer)"

in_container systemctl start "$UNIT"
wait_for_ping
check "start takes the child back, without its log" "$child false" "$(held)"
check "zelvoractl stop ends it" "stopped PID $child" "$(in_container zelvoractl stop 2>&1)"
check "the taken-back child is gone" gone "$(ended "$child")"
check "/status then shows no child" none "$(held)"

in_container zelvoractl start "$CHILD" "$TICKING" >/dev/null
child=$(held | cut -d' ' -f1)
check "a new ticking child runs" "$child true" "$(held)"
in_shell "echo y | $remove" >"$work/apt.log" 2>&1 || cat "$work/apt.log"
check "removal with a running child: the package is removed" "deinstall ok config-files" \
  "$(in_container dpkg-query -W -f '${Status}' zelvora-helper)"
check "removal ends the running child" gone "$(ended "$child")"

finish
