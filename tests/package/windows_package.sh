#!/usr/bin/env bash
# The MSI as a user installs it, under Wine's installer: a fresh Wine prefix
# in a private network namespace, the README's msiexec commands, and:
# the previous release installs and its service answers /ping with the
# pinned digest; this release installs over it in place (one product, the new
# VERSIONINFO, a new service process); the previous release is then refused;
# the service is an automatic own-process LocalSystem service with its
# description; its event source is registered in the Application log with
# the installed executable (which holds the message table) as its message
# file, and stays so across the upgrade; zelvoractl.exe is installed with
# its folder on the system PATH, and the README's zelvoractl commands in a
# new command prompt start the demo child and show its line; the installed
# demo child acts on none of the test child's actions
# (demo_child_acts_on_nothing.sh); `sc stop` succeeds (no 109) and the
# process ends with exit code 0; `sc start` brings it back; uninstall ends
# the process and takes the service, the files, the product registration
# and the event source's key away. Then the variants that ship the test
# child in the demo child's place (test_child_variants.sh), with that child
# running from the install folder and writing a line every 100 ms: an
# upgrade from the previous variant (its two steps as Windows Installer runs
# them) keeps it running and held by the new service (the same PID in
# /status, its log not captured again), and `zelvoractl stop` ends it;
# uninstall with it running stops it and removes the folder and the record's
# key.
#
# Wine ignores failure actions (restart on failure), so the test reads them
# from the package instead (msiinfo).
#
# Usage: windows_package.sh README MSI PREVIOUS_MSI TEST_CHILD_MSI PREVIOUS_TEST_CHILD_MSI DRIVER_EXE
# Exits 77 (skipped) without Wine, msitools, jq, or a way to a private network
# namespace (root, or unprivileged user namespaces).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
README_PLATFORM=Windows

for tool in wine wineserver msiinfo unshare curl python3 jq; do
  command -v "$tool" >/dev/null || skip "the Windows package test needs $tool (scripts/bootstrap --package)"
done
source "$here/../../scripts/lib/private-network.bash"
[[ ${ZELVORA_IN_PRIVATE_NETWORK:-} == 1 ]] || private_network_available || skip "no private network namespace available (unshare --net)"
in_private_network "$@"

readme=$(realpath "$1") msi=$(realpath "$2") previous_msi=$(realpath "$3") test_child_msi=$(realpath "$4")
previous_test_child_msi=$(realpath "$5") driver_exe=$(realpath "$6")
NAME=ZelvoraHelperService
UPGRADE_CODE="{EDB11728-2392-4598-AB16-393C776FD1BD}"
URL=http://127.0.0.1:47890
source "$here/../../scripts/lib/wine-prefix.bash"
source "$here/../../scripts/lib/wine-watch.bash"

product_version() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p'; }
version=$(product_version "$msi")
previous_version=$(product_version "$previous_msi")

# --- what the package says, read from it ---------------------------------------
table() { msiinfo export "$msi" "$1" | tr -d '\r'; }
check "the package restarts the service on failure (5 s, 10 s, 60 s; reset after a day)" \
  $'RestartOnFailure\tZelvoraHelperService\t5\t86400\t\t\t1[~]1[~]1\t5000[~]10000[~]60000\tService' \
  "$(table MsiServiceConfigFailureActions | grep '^RestartOnFailure')"
check "the package configures the service between installing and starting it" \
  "InstallServices MsiConfigureServices StartServices" \
  "$(table InstallExecuteSequence | awk -F'\t' '$1 ~ /^(InstallServices|MsiConfigureServices|StartServices)$/ {print $3, $1}' |
      sort -n | cut -d' ' -f2 | paste -sd' ' -)"
check "the custom actions: zelvoractl.exe stops the launched program, reg.exe deletes the child's record" \
  $'ForgetHeldChild\t3170\tSystem64Folder\t"[System64Folder]reg.exe" delete HKLM\\SOFTWARE\\ZelvoraHelperService /f\n'\
$'StopLaunchedProgram\t3154\tControlExe\t--address 127.0.0.1:47890 --timeout 10 stop' \
  "$(table CustomAction | tail -n +4 | cut -f1-4 | sort)"
check "they run on a full uninstall only, around the service's stop" \
  "StopLaunchedProgram StopServices ForgetHeldChild DeleteServices 2" \
  "$(table InstallExecuteSequence |
      awk -F'\t' '$1 ~ /^(StopLaunchedProgram|StopServices|ForgetHeldChild|DeleteServices)$/ {print $3, $1}' |
      sort -n | cut -d' ' -f2 | paste -sd' ' -) $(table InstallExecuteSequence |
      grep -c $'^[A-Za-z]*\tREMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE\t')"
pinned=$(table Property | sed -n 's/^ZELVORA_PINNED_SHA256\t//p')

# --- install the previous release, then this one over it ---------------------
work=$(mktemp -d)
cp "$msi" "$previous_msi" "$work/"
mkdir "$work/test-child"
cp "$test_child_msi" "$previous_test_child_msi" "$work/test-child/"
cleanup() {
  wine_prefix_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
wine_prefix_up "$work/wineprefix"
install_dir="$WINEPREFIX/drive_c/Program Files/Zelvora"
cd "$work"

run_wine() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }
driver() { run_wine "$driver_exe" "$@" || true; }
value() { sed -n "s/^$1=//p"; }
# Runs one of the README's commands under Wine; prints its exit status
# (Wine passes on the low 8 bits: 1603 shows as 67).
readme_wine() {
  local command status=0
  command=$(readme_step "$readme" "$1" "$2")
  wine $command </dev/null >>"$work/wine.log" 2>&1 || status=$?
  echo "$status"
}
wait_for_ping() {
  for _ in $(seq 1 100); do
    curl -s --max-time 5 -o /dev/null "$URL/ping" && return
    sleep 0.2
  done
}
ping() { curl -s --max-time 10 "$URL/ping" || true; }
# watch_service, then ended_with: the exit code of the service process that
# whatever runs in between ends.
watch_service() { watch_process "$driver_exe" "$(driver query "$NAME" | value pid)" "$work/watch"; }
ended_with() { watched_exit_code "$work/watch"; }
installed_version() { driver file-version "$(windows_path "$install_dir/zelvora-helper.exe")" | value file_version; }
windows_path() { echo "Z:${1//\//\\}"; }
key_state() { run_wine reg query "$1" >/dev/null 2>&1 && echo present || echo absent; }
products() { driver products "$UPGRADE_CODE" | tr '\n' ' ' | sed 's/product\.[0-9]*={[^}]*} //g; s/ $//'; }

check "the previous release installs" 0 "$(readme_wine "$previous_version" 'msiexec /i')"
wait_for_ping
child_digest=$(sha256sum "$install_dir/zelvora-helper-child.exe" | cut -d' ' -f1)
check "/ping answers the digest of the installed demo child" "$child_digest" "$(ping)"
check "the package states the pinned digest" "$child_digest" "$pinned"
watch_service
check "this release installs over it" 0 "$(readme_wine "$version" 'msiexec /i')"
wait_for_ping
check "the README's sc.exe query shows it running" 1 \
  "$(wine $(readme_step "$readme" "$version" 'sc.exe query') </dev/null 2>/dev/null | grep -c 'STATE.*RUNNING')"
check "one product is installed, this release" "products=1 version.0=$version" "$(products)"
check "the executable carries this version" "$version.0" "$(installed_version)"
version_info=$(driver file-version "$(windows_path "$install_dir/zelvora-helper.exe")")
check "its properties name the product" "ZelvoraHelperService" "$(value product_name <<<"$version_info")"
check "the previous service process was stopped (exit code 0)" 0 "$(ended_with)"
check "the upgraded service answers" "$child_digest" "$(ping)"

event_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\ZelvoraHelperService'
# The source's values as "NAME TYPE DATA", one a line, sorted.
event_source() {
  run_wine reg query "$event_key" | sed -n 's/^ \{1,\}\([A-Za-z]\{1,\}\) \{1,\}\(REG_[A-Z_]*\) \{1,\}/\1 \2 /p' | sort
}
check "the event source is registered: the executable's message table, every event type" \
  $'EventMessageFile REG_EXPAND_SZ C:\\Program Files\\Zelvora\\zelvora-helper.exe\nTypesSupported REG_DWORD 0x7' \
  "$(event_source)"
check "the installed executable holds the message table" True \
  "$(python3 -c 'import sys; print("The service listens on %1".encode("utf-16-le") in open(sys.argv[1], "rb").read())' \
      "$install_dir/zelvora-helper.exe")"

check "the previous release is refused (1603)" 67 "$(readme_wine "$previous_version" 'msiexec /i')"
check "the refusal leaves this release installed" "products=1 version.0=$version" "$(products)"
check "the refusal leaves the service answering" "$child_digest" "$(ping)"

config=$(driver config "$NAME")
check "the service: own process, automatic start, LocalSystem" "16 2 LocalSystem" \
  "$(value type <<<"$config") $(value start <<<"$config") $(value account <<<"$config")"
# Windows Installer quotes a path with spaces; Wine's does not.
check "the service starts the installed executable" \
  'C:\Program Files\Zelvora\zelvora-helper.exe' "$(value binary <<<"$config" | tr -d '"')"
check "the service has its description" \
  "Launches the one pinned helper program on request (HTTP on 127.0.0.1:47890)." "$(value description <<<"$config")"

# --- zelvoractl and the demo child -----------------------------------------------
check "zelvoractl.exe lies beside the service" yes "$([[ -f $install_dir/zelvoractl.exe ]] && echo yes)"
path_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
system_path() {
  run_wine reg query "$path_key" /v PATH |
    sed -n 's/^ *PATH *REG_[A-Z_]* *//p'
}
check "its folder is on the system PATH" 1 "$(tr ';' '\n' <<<"$(system_path)" | grep -cxF 'C:\Program Files\Zelvora\')"
# Wine's installer takes an entry out of PATH on uninstall, and so on an
# upgrade, without its separator ("...;;C:\Program Files\Zelvora\"), and
# Wine's cmd ends its PATH search at an empty entry. The entry itself is
# checked above; empty ones are dropped before the command prompt runs.
run_wine reg add "$path_key" /v PATH /t REG_EXPAND_SZ /f \
  /d "$(tr ';' '\n' <<<"$(system_path)" | grep -v '^$' | paste -sd';' -)" >/dev/null
# The README's commands as typed in a new command prompt, which finds
# zelvoractl through the system PATH; prints the exit status, then the output.
readme_prompt() {
  local line output status=0
  line=$(readme_step "$readme" "$version" "$1") || { echo "no such README step"; return; }
  printf '@%s\r\n' "$line" >"$work/step.cmd"
  output=$(run_wine cmd /c step.cmd) || status=$?
  echo "$status $output"
}
check "the README's zelvoractl ping prints the digest" "0 $child_digest" "$(readme_prompt 'zelvoractl ping')"
check "the README's zelvoractl start launches the demo child" "0 " \
  "$(readme_prompt 'zelvoractl start' | sed -E 's/^0 started PID [0-9]+.*$/0 /')"
logs=""
for _ in $(seq 1 50); do
  logs=$(readme_prompt 'zelvoractl logs')
  [[ $logs != "0 " ]] && break
  sleep 0.2
done
check "the README's zelvoractl logs shows its line" "0 argument: hello" "$logs"
mkdir "$work/demo-run"
check "the installed demo child acts on no argument" "" \
  "$(bash "$here/demo_child_acts_on_nothing.sh" 'C:\Program Files\Zelvora\zelvora-helper-child.exe' "$work/demo-run" \
      env WINEDEBUG=-all wine)"
check "the README's zelvoractl stop succeeds" 0 "$(readme_prompt 'zelvoractl stop' | cut -d' ' -f1)"

# --- stop, start --------------------------------------------------------------------
watch_service
stop_status=0
stop_output=$(run_wine sc stop "$NAME") || stop_status=$?
check "sc stop succeeds" 0 "$stop_status"
check "sc stop reports no failure" "" "$(grep -iE 'fail|109' <<<"$stop_output" || true)"
check "the service process ends with exit code 0" 0 "$(ended_with)"
check "the service reports stopped with exit code 0" "1 0" \
  "$(driver query "$NAME" | value state) $(driver query "$NAME" | value win32_exit)"
check "nothing answers after the stop" "" "$(ping)"
check "sc start succeeds" 0 "$(run_wine sc start "$NAME" >/dev/null; echo $?)"
wait_for_ping
check "the started service answers" "$child_digest" "$(ping)"

# --- uninstall -----------------------------------------------------------------------
watch_service
check "uninstall succeeds" 0 "$(readme_wine "$version" 'msiexec /x')"
check "uninstall stops the service process (exit code 0)" 0 "$(ended_with)"
check "the service is gone" 1060 "$(driver query "$NAME" | value error)"
check "the files and the folder are gone" absent \
  "$([[ -e $install_dir ]] && echo "present: $(ls -A "$install_dir")" || echo absent)"
check "the product is no longer registered" "products=0" "$(products)"
check "the key of the child's record is gone" absent "$(key_state 'HKLM\SOFTWARE\ZelvoraHelperService')"
check "its folder is no longer on the system PATH" 0 "$(tr ';' '\n' <<<"$(system_path)" | grep -ciF 'Zelvora')"
check "the event source is no longer registered" absent \
  "$(run_wine reg query "$event_key" >/dev/null && echo present || echo absent)"
check "nothing answers after uninstall" "" "$(ping)"

# --- upgrade and uninstall with a running child ------------------------------
# Its file is in the install folder, which cannot go while the child runs.
CHILD_EXE=zelvora-helper-child.exe
child_running() { driver running "$CHILD_EXE" | value running; }
child_pid() { driver running "$CHILD_EXE" | value pid; }
# The held child in /status: {"pid":...,"log_captured":...}, or null.
held_child() { curl -s --max-time 10 "$URL/status" | jq -c '.child | if . then {pid, log_captured} else . end'; }
# Starts the test child from the install folder, ticking every 100 ms; prints
# "1 yes" once it runs and its ticks reach /logs.
start_ticking_child() {
  local ticks=""
  run_wine "$install_dir/zelvoractl.exe" start "C:\\Program Files\\Zelvora\\$CHILD_EXE" \
    "actions:--ignore-write-errors --tick 100" >>"$work/wine.log" || true
  for _ in $(seq 1 50); do
    ticks=$(curl -s --max-time 5 "$URL/logs" | grep -c '^tick ' || true)
    ((ticks > 2)) && break
    sleep 0.2
  done
  echo "$(child_running) $( ((ticks > 2)) && echo yes || echo no)"
}
wait_until_child_ended() {
  for _ in $(seq 1 50); do
    [[ $(child_running) == 0 ]] && return
    sleep 0.2
  done
}
cd "$work/test-child"
check "the previous test-child variant installs" 0 "$(readme_wine "$previous_version" 'msiexec /i')"
wait_for_ping
check "the test child runs from the install folder, its ticks in /logs" "1 yes" "$(start_ticking_child)"
pid=$(child_pid)
check "the previous service holds it, its log captured" "{\"pid\":$pid,\"log_captured\":true}" "$(held_child)"
# A major upgrade, as Windows Installer runs it: the older release removed
# with UPGRADINGPRODUCTCODE set (so neither the child nor its record is
# touched; only the service and the service's key go), then this release
# installed. Wine's installer removes the older release with a plain
# REMOVE=ALL instead, which is a full uninstall that stops the child, so the
# test runs the two steps itself.
watch_service
check "the previous variant's removal for an upgrade succeeds" 0 \
  "$(wine msiexec /x "$(basename "$previous_test_child_msi")" /qn \
      UPGRADINGPRODUCTCODE="$(msiinfo export "$test_child_msi" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')" \
      </dev/null >>"$work/wine.log" 2>&1; echo $?)"
check "it stops the previous service process (exit code 0)" 0 "$(ended_with)"
check "it leaves the child running and its record" "1 $pid present" \
  "$(child_running) $(child_pid) $(key_state 'HKLM\SOFTWARE\ZelvoraHelperService')"
check "the test-child variant of this release installs" 0 "$(readme_wine "$version" 'msiexec /i')"
wait_for_ping
check "one product is installed, the test-child variant of this release" "products=1 version.0=$version" "$(products)"
# The pipe of its standard error went with the previous service process: its
# new lines reach no /logs, and /status says so.
check "the upgraded service holds the same child, its log not captured again" \
  "{\"pid\":$pid,\"log_captured\":false}" "$(held_child)"
check "the child runs on" "1 $pid" "$(child_running) $(child_pid)"
check "zelvoractl stop succeeds" 0 "$(run_wine "$install_dir/zelvoractl.exe" stop >>"$work/wine.log"; echo $?)"
wait_until_child_ended
check "zelvoractl stop ends the child held across the upgrade" 0 "$(child_running)"
check "the service holds no child after the stop" null "$(held_child)"

check "the test child runs again from the install folder" "1 yes" "$(start_ticking_child)"
check "uninstall with the child running succeeds" 0 "$(readme_wine "$version" 'msiexec /x')"
wait_until_child_ended
check "uninstall ends the running child" 0 "$(child_running)"
check "the files and the folder are gone, the child's too" absent \
  "$([[ -e $install_dir ]] && echo "present: $(ls -A "$install_dir")" || echo absent)"
check "the product is no longer registered" "products=0" "$(products)"
check "the service is gone, and the key of the child's record" "1060 absent" \
  "$(driver query "$NAME" | value error) $(key_state 'HKLM\SOFTWARE\ZelvoraHelperService')"
cd "$work"

finish
