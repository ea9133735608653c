#!/usr/bin/env bash
# The Debian package as a user installs it: a Debian 12 root booted with its
# own systemd as PID 1 in systemd-nspawn (private network, its changes thrown
# away), the package installed with apt by the README's command, then:
# active and enabled, /ping answers the pinned digest, the README's zelvoractl
# commands start the demo child, show its line and stop it, `systemctl stop`
# ends the service with status 0 while a launched child keeps running, start
# and restart, an upgrade from the previous release (a launched child keeps
# running), removal (service gone, the launched child stopped) and purge
# (nothing left).
#
# The root comes from debootstrap once and is cached under /var/tmp, keyed by
# its package list (the base below plus the package's own dependencies, with
# the versions it asks for).
#
# Usage: debian_package.sh README DEB PREVIOUS_DEB
# Exits 77 (skipped) when the machine cannot run it: not root, no
# systemd-nspawn or debootstrap, no Debian mirror, or a container that does
# not boot.
set -euo pipefail
source "$(dirname "$0")/lib.bash"
README_PLATFORM="Debian 12 and Ubuntu"

readme=$(realpath "$1") deb=$(realpath "$2") previous_deb=$(realpath "$3")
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
  rm -rf "$root.partial"
  if ! debootstrap --variant=minbase --include="$packages" bookworm "$root.partial" "$mirror" \
    >/var/tmp/zelvora-debootstrap.log 2>&1; then
    tail -n 20 /var/tmp/zelvora-debootstrap.log
    rm -rf "$root.partial"
    skip "debootstrap failed (log above): no Debian root to boot"
  fi
  rm -rf "$root"
  mv "$root.partial" "$root"
fi

# --- boot ----------------------------------------------------------------------
work=$(mktemp -d /var/tmp/zelvora-package-test.XXXXXX)
cp "$deb" "$previous_deb" "$work/"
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
# Demo children that run, found by their executable.
children() { in_shell "for p in /proc/[0-9]*; do readlink \$p/exe; done 2>/dev/null | grep -c '$CHILD' || true"; }
install() {  # install VERSION: the README's command, in the folder holding the packages
  in_shell "cd /root/packages && $(readme_step "$readme" "$1" 'apt install ./')" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; return 1; }
}

# Ending every demo child (one the service no longer holds after a restart).
# The executable of one launched before an upgrade reads "... (deleted)".
end_children() {
  in_shell "for p in /proc/[0-9]*; do case \"\$(readlink \$p/exe)\" in '$CHILD'*) kill -KILL \${p#/proc/};; esac; done; true"
  for _ in $(seq 1 50); do
    [[ $(children) == 0 ]] && return
    sleep 0.1
  done
}
start_lingering_child() {
  in_container curl -s --max-time 10 -H 'Content-Type: application/json' \
    -d "{\"path\": \"$CHILD\", \"arg\": \"--sleep=600000\"}" "$URL/start"
}

install "$previous_version"
check "the previous release installs" "install ok installed $previous_version" \
  "$(in_container dpkg-query -W -f '${Status} ${Version}' zelvora-helper)"
check "it is active after install" active "$(in_container systemctl is-active "$UNIT")"
wait_for_ping
old_pid=$(main_pid)
check "a child of the previous release starts" "" "$(start_lingering_child)"

install "$version"
check "the upgrade keeps the launched child running" 1 "$(children)"
end_children
check "the upgrade installs this release" "install ok installed $version" \
  "$(in_container dpkg-query -W -f '${Status} ${Version}' zelvora-helper)"
check "it is active after the upgrade" active "$(in_container systemctl is-active "$UNIT")"
check "the upgrade restarted it" restarted "$([[ $(main_pid) != "$old_pid" ]] && echo restarted || echo "same pid $old_pid")"
check "it is enabled" enabled "$(in_container systemctl is-enabled "$UNIT")"
check "the README's status command succeeds" 0 \
  "$(in_shell "$(readme_step "$readme" "$version" 'systemctl status')" >/dev/null; echo $?)"
check "the service is installed in /usr/sbin" /usr/sbin/zelvora-helper \
  "$(in_container systemctl show -p ExecStart --value "$UNIT" | sed 's/.*path=\([^ ;]*\).*/\1/')"
check "the unit is in /lib/systemd/system" /lib/systemd/system/zelvora-helper.service \
  "$(in_container systemctl show -p FragmentPath --value "$UNIT")"
check "the man pages and the completion are installed" yes \
  "$(in_shell 'cd /usr/share && test -f man/man8/zelvora-helper.8.gz && test -f man/man1/zelvoractl.1.gz &&
      test -f bash-completion/completions/zelvoractl && echo yes')"

wait_for_ping
digest=$(in_container sha256sum "$CHILD" | cut -d' ' -f1)
check "/ping answers the digest of the installed demo child" "$digest" "$(ping)"
check "the README's zelvoractl ping prints it" "$digest" "$(in_shell "$(readme_step "$readme" "$version" 'zelvoractl ping')")"
check "the package states that digest" "$digest" \
  "$(in_container dpkg-query -W -f '${Description}' zelvora-helper |
      grep -A1 'Pinned SHA-256 digest of this build:' | tail -n 1 | tr -d ' ')"

# The README's demo start, then the log line it promises.
# start says which PID it launched where the service reports its status.
check "the README's zelvoractl start launches the demo child" "0 " \
  "$(output=$(in_shell "$(readme_step "$readme" "$version" 'zelvoractl start /usr')" 2>&1); echo "$? $output" |
      sed -E 's/^0 started PID [0-9]+$/0 /')"
logs=""
for _ in $(seq 1 50); do
  logs=$(in_shell "$(readme_step "$readme" "$version" 'zelvoractl logs')")
  [[ -n $logs ]] && break
  sleep 0.2
done
check "the README's zelvoractl logs shows the demo child's line" "argument: hello" "$logs"
check "the README's zelvoractl stop succeeds" 0 \
  "$(in_shell "$(readme_step "$readme" "$version" 'zelvoractl stop')" >/dev/null; echo $?)"
check "a lingering demo child starts" "" "$(start_lingering_child)"
check "the lingering child runs" 1 "$(children)"

stop_status=0
in_container systemctl stop "$UNIT" || stop_status=$?
check "systemctl stop succeeds" 0 "$stop_status"
check "the service ended with status 0" "0 success" \
  "$(in_container systemctl show -p ExecMainStatus --value "$UNIT") $(in_container systemctl show -p Result --value "$UNIT")"
check "it is inactive after the stop" inactive "$(in_container systemctl is-active "$UNIT" || true)"
check "nothing answers after the stop" "" "$(ping)"
check "the child keeps running after the stop" 1 "$(children)"

in_container systemctl start "$UNIT"
wait_for_ping
check "start brings it back" "$digest" "$(ping)"
pid=$(main_pid)
in_container systemctl restart "$UNIT"
wait_for_ping
check "restart runs a new process that answers" "new $digest" \
  "$([[ $(main_pid) != "$pid" ]] && echo new || echo same) $(ping)"

# The restarted service does not hold the child launched before the stop:
# that one is ended here, and one the running service holds is removed with
# the package.
end_children
check "a child of the running service starts" "" "$(start_lingering_child)"
check "it runs" 1 "$(children)"

# apt asks before it removes anything: the test answers as a user would.
remove=$(readme_step "$readme" "$version" 'apt remove')
in_shell "echo y | $remove" >"$work/apt.log" 2>&1 || cat "$work/apt.log"
check "removal leaves the package configured only" "deinstall ok config-files" \
  "$(in_container dpkg-query -W -f '${Status}' zelvora-helper)"
check "removal stops the service" inactive "$(in_container systemctl is-active "$UNIT" || true)"
check "removal takes the unit away" "" "$(in_shell "ls /lib/systemd/system/zelvora-helper.service 2>/dev/null")"
check "removal takes the programs away" "" "$(in_shell "ls /usr/sbin/zelvora-helper /usr/bin/zelvoractl $CHILD 2>/dev/null")"
check "nothing answers after removal" "" "$(ping)"
check "removal stops the launched child" 0 "$(children)"

purge=$(readme_step "$readme" "$version" 'apt purge')
in_shell "echo y | $purge" >"$work/apt.log" 2>&1 || cat "$work/apt.log"
check "purge forgets the package" "" "$(in_container dpkg-query -W -f '${Status}' zelvora-helper 2>/dev/null || true)"
check "purge leaves no file behind" "" \
  "$(in_shell "find / -xdev \\( -path /proc -o -path /root/packages \\) -prune -o -name '*zelvora*' -print")"

finish
