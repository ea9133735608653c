#!/usr/bin/env bash
# zelvoractl.exe under Wine against the Windows service, the builds of both
# pinned to the test child: installs the service in a fresh Wine prefix and
# drives it with every command of zelvoractl.exe, checking output and exit
# codes. Runs in a private network namespace, so port 47890 is its own.
#
# Usage: windows_e2e.sh ZELVORACTL_EXE SERVICE_EXE DRIVER_EXE TEST_CHILD_EXE WORK_DIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/private-network.bash"
in_private_network "$@"

ctl_exe=$(realpath "$1")
service_exe=$(realpath "$2")
driver_exe=$(realpath "$3")
child_exe=$(realpath "$4")
work=$(realpath -m "$5")
NAME=ZelvoraHelperService
source "$(dirname "$0")/../../scripts/lib/wine-prefix.bash"
source "$(dirname "$0")/../../scripts/lib/checks.bash"
source "$(dirname "$0")/../../scripts/lib/version.bash"

contains() {  # contains DESCRIPTION PART TEXT
  if [[ $3 == *"$2"* ]]; then check "$1" "$2" "$2"; else check "$1" "...$2..." "$3"; fi
}
windows_path() { echo "Z:${1//\//\\}"; }
value() { sed -n "s/^$1=//p"; }
driver() { wine "$driver_exe" "$@" </dev/null 2>&1 | tr -d '\r' || true; }
# Runs zelvoractl.exe (in the current directory) with a time limit; sets
# out, err and code.
ctl() {
  code=0
  timeout 60 wine "$ctl_exe" "$@" </dev/null >"$work/out" 2>"$work/err" || code=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}
# Pings until the exit code is CODE (0: the service answers; 3: it has
# stopped listening), for 20 s at most.
wait_for_ping() {
  for _ in $(seq 1 100); do
    ctl ping
    [[ $code == "$1" ]] && break
    sleep 0.2
  done
}

mkdir -p "$work"
trap wine_prefix_down EXIT
trap 'exit 130' INT TERM
wine_prefix_up "$work/wineprefix.$$"
echo "# Wine prefix ready"
digest=$(sha256sum "$child_exe" | cut -d' ' -f1)

ctl ping
check "ping with the service down exits 3" 3 "$code"
contains "and says how to start it" "Start it with: sc.exe start ZelvoraHelperService" "$err"
# With the service down, check judges the location for the account the
# installed service runs as, LocalSystem. Under Wine every file belongs to the
# Wine user (S-1-5-21-0-0-0-1000), so no file passes for LocalSystem there.
ctl check "$(windows_path "$child_exe")"
contains "check with the service down compares with the built-in digest" \
  "compared with the digest built into zelvoractl" "$out"
check "and judges for LocalSystem, for whom the Wine user's files do not pass" 1 "$code"
contains "naming the Wine user" "can be changed by" "$out"
contains "by its SID" "(S-1-5-21-0-0-0-1000)" "$out"

check "install" 1 "$(driver install "$NAME" "$(windows_path "$service_exe")" | value installed)"
check "start" 1 "$(driver start "$NAME" | value started)"
wait_for_ping 0
check "ping" "0 $digest" "$code $out"
ctl status
check "status" "0 address: 127.0.0.1:47890
reachable: yes
pinned digest: $digest
version: $(project_version "$(dirname "$0")/../../CMakeLists.txt")
program: none running" "$code $(grep -v '^running since: ' <<<"$out")"

# A relative path, made absolute against the caller's directory (Z:\...).
cd "$(dirname "$child_exe")"
ctl start "$(basename "$child_exe")" "actions:--stderr one\\n --stderr two\\n --sleep 600000"
# What start and stop print depends on whether the service reports its
# status (the PIDs then); they succeed without a word on standard error.
check "start of a relative path" "0 " "$code $err"
ctl logs
for _ in $(seq 1 50); do
  [[ $out == *two* ]] && break
  sleep 0.2
  ctl logs
done
check "logs shows each line once" "0 one
two" "$code $out"
ctl logs --raw
check "logs --raw shows the reply as it is" "one

two" "$out"
ctl --json logs
check "logs --json" '{"command":"logs","address":"127.0.0.1:47890","lines":["one","two"]}' "$out"
# Drive-relative: the current directory of the drive the caller is on.
ctl start "Z:$(basename "$child_exe")" "again"
check "start of a drive-relative path" "0 " "$code $err"
ctl stop
check "stop" "0 " "$code $err"
# With the service up, its own account (the Wine user) is trusted.
ctl check "$(basename "$child_exe")"
check "check of the pinned program with the service up" "0 $(windows_path "$child_exe"): would be launched" \
  "$code ${out%%: its SHA-256*}"

other="$work/other.exe"
printf 'not the program\n' >"$other"
ctl start "$(windows_path "$other")"
check "a refused start exits 1" 1 "$code"
contains "the refusal is shown after the reason" "the service said: The SHA256 hash of the program requesting execution is: " "$err"
contains "with the likely reason" "likely reason: its SHA-256 is $(sha256sum "$other" | cut -d' ' -f1); the service accepts $digest" "$err"
ctl check "$(windows_path "$other")"
check "check of another file exits 1" 1 "$code"

open_folder="$work/open"
mkdir -p "$open_folder" && chmod 0777 "$open_folder" && cp "$child_exe" "$open_folder/program.exe"
ctl check "$(windows_path "$open_folder")\\program.exe"
check "check in a folder everyone may write exits 1" 1 "$code"
contains "and names the folder" "the folder $(windows_path "$open_folder") can be changed by " "$err$out"
contains "and who" "(S-1-1-0)" "$out"

ctl start
check "a usage error exits 2" 2 "$code"

# Who the service takes zelvoractl for: the Wine user, the one account every
# Wine process runs as. By default everyone may start and stop.
wine_user="S-1-5-21-0-0-0-1000"
ctl whoami
check "whoami exits 0" 0 "$code"
contains "whoami names the caller by its SID and account" "The service takes you for $wine_user (" "$out"
contains "and says what the default policy allows" "You may start and stop the program (allowed: everyone)." "$out"

# ControlGroups, read when the service starts: the service is stopped (its
# process must end before it starts again) and started under each policy.
restart_with_control_groups() {  # restart_with_control_groups 'ENTRY\0ENTRY...'
  wine reg add 'HKLM\SYSTEM\CurrentControlSet\Services\ZelvoraHelperService\Parameters' \
    /v ControlGroups /t REG_MULTI_SZ /d "$1" /f </dev/null >/dev/null 2>&1
  driver control "$NAME" 1 >/dev/null
  wait_for_ping 3
  check "the service has stopped ($1)" 3 "$code"
  check "and starts again" 1 "$(driver start "$NAME" | value started)"
  wait_for_ping 0
  check "and answers" "0 $digest" "$code $out"
}

# Backup Operators, which the Wine user's token does not hold; an entry that
# names nobody is left out (and the policy still restricts).
restart_with_control_groups 'S-1-5-32-551\0no-such-account-zelvora'
ctl whoami
echo "# whoami under ControlGroups: $out"
policy=$(sed -n 's/^You may not start or stop the program (allowed: \(.*\))\.$/\1/p' <<<"$out")
check "a caller outside ControlGroups may not start or stop" "LocalSystem and members of the group " \
  "${policy%%BUILTIN\\Backup Operators}"
ctl stop
check "its stop is refused as an unexpected reply" 4 "$code"
echo "# the refused stop: $err"
contains "with 403 and who the service took it for" \
  "HTTP 403 Only $policy may start or stop the program; this connection belongs to $wine_user (" "$err"
ctl ping
check "ping stays open to it" "0 $digest" "$code $out"

# Administrators, which Wine's token holds enabled (on Windows a
# non-elevated administrator holds it for deny only, and is refused).
restart_with_control_groups 'Administrators'
ctl whoami
contains "a member of a group in ControlGroups may start and stop" \
  "You may start and stop the program (allowed: LocalSystem and members of the group " "$out"
ctl stop
check "and its stop goes through" "0 " "$code $err"

finish
