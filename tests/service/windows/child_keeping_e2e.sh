#!/usr/bin/env bash
# The held child's life under Wine's service manager, as GET /status tells it
# over HTTP/1.1 and h2c (none, running, replaced, stopped, exited with a
# status; a stop ends what the child started too); the child kept across
# sc stop / sc start and a crash of the service (it outlives the service,
# writing on, and the next start holds it again, without its log, for /status
# and /stop); and records in its registry key that are never acted on (a
# process that has gone, and a live stranger under the recorded id with
# another creation time or image, malformed records). Wine starts services with their standard streams
# on /dev/null, so the service's log lines about the records are checked by
# child_keeping_test.cpp instead. Runs in a private network namespace, so
# port 47890 is its own.
#
# Usage: child_keeping_e2e.sh SERVICE_EXE DRIVER_EXE TEST_CHILD_EXE WORK_DIR
set -euo pipefail
source "$(dirname "$0")/../../../scripts/lib/private-network.bash"
in_private_network "$@"

service_exe=$(realpath "$1")
DRIVER_EXE=$(realpath "$2")
child_exe=$(realpath "$3")
child_image=$(basename "$child_exe")
work=$(realpath -m "$4")
NAME=ZelvoraHelperService
URL=http://127.0.0.1:47890
KEY='HKLM\SOFTWARE\ZelvoraHelperService'
source "$(dirname "$0")/../../../scripts/lib/wine-prefix.bash"
source "$(dirname "$0")/../../../scripts/lib/checks.bash"
source "$(dirname "$0")/../../../scripts/lib/wine-watch.bash"
source "$(dirname "$0")/wine_service.bash"

curl() { command curl --max-time 30 "$@"; }
# GET /status over HTTP/1.1 or h2c: "<status> <content type>" on the first
# line, the body on the second.
status_reply() {
  local option=--http1.1
  [[ $1 == h2c ]] && option=--http2-prior-knowledge
  curl -s "$option" -w '%{http_code} %{content_type}\n' -o "$work/status.json" "$URL/status"
  cat "$work/status.json"
}
# The status body alone; its child, and its last exit without the time, as
# compact JSON.
status_of() { status_reply "$1" | tail -n 1; }
child_of() { jq -c '.child' <<<"$1"; }
last_exit_of() { jq -c '.last_exit | if . then del(.ended_at) else . end' <<<"$1"; }

json_path=$(windows_path "$child_exe")
json_path=${json_path//\\/\\\\}
# Starts the test child over PROTOCOL with ACTIONS and a pid file; prints its
# Windows process id.
children=0
start_child() {
  local protocol=$1 actions=$2 option=--http1.1
  [[ $protocol == h2c ]] && option=--http2-prior-knowledge
  children=$((children + 1))
  local pid_file="$work/child-$children.pid"
  rm -f "$pid_file"
  local arg="actions:--pid-file $(windows_path "$pid_file") $actions"
  arg=${arg//\\/\\\\}
  printf '{"path":"%s","arg":"%s"}' "$json_path" "$arg" >"$work/start.json"
  local reply
  reply=$(curl -s "$option" -H 'Content-Type: application/json' --data-binary @"$work/start.json" "$URL/start")
  [[ -z $reply ]] || echo "# start answered: $reply" >&2
  for _ in $(seq 1 100); do
    [[ -s $pid_file ]] && break
    sleep 0.1
  done
  tr -d '\r\n' <"$pid_file"
}
stop_child() {
  local option=--http1.1
  [[ $1 == h2c ]] && option=--http2-prior-knowledge
  curl -s "$option" -X POST "$URL/stop"
}
# 0 while the Windows process PID runs.
runs() { [[ $(driver wait-exit "$1" 0 | value timeout) == 1 ]]; }
record_kept() { run_wine reg query "$KEY" /v HeldChild >/dev/null 2>&1; }

# sc.exe stop, then waits for the service process to end (Wine's service
# manager goes on reporting it running); sc.exe start, then waits until it
# serves.
sc_stop() {
  local pid
  pid=$(driver query "$NAME" | value pid)
  watch_process "$DRIVER_EXE" "$pid" "$work/watch"
  run_wine sc.exe stop "$NAME" >/dev/null || true
  watched_exit_code "$work/watch" >/dev/null
}
sc_start() {
  run_wine sc.exe start "$NAME" >"$work/sc-start.out" || run_wine sc.exe start "$NAME" >>"$work/sc-start.out" || true
  wait_until_serving "$URL" || { echo "# the service does not serve:"; cat "$work/sc-start.out"; }
}

mkdir -p "$work"
trap wine_prefix_down EXIT
trap 'exit 130' INT TERM
wine_prefix_up "$work/wineprefix.$$"
echo "# Wine prefix ready"

check "install" 1 "$(driver install "$NAME" "$(windows_path "$service_exe")" | value installed)"
sc_start
check "the service serves" 0 "$(curl -s -o /dev/null "$URL/ping"; echo $?)"

# ---- GET /status through the child's life, on both protocols ----
SLEEP="--sleep 600000"
first=yes
for protocol in http1.1 h2c; do
  reply=$(status_reply "$protocol")
  check "$protocol: status answers JSON" "200 application/json" "$(head -n 1 <<<"$reply")"
  body=$(tail -n 1 <<<"$reply")
  check "$protocol: none" "null" "$(child_of "$body")"
  if [[ $first == yes ]]; then
    check "$protocol: no child has ended yet" "null" "$(last_exit_of "$body")"
    first=no
  fi

  pid=$(start_child "$protocol" "$SLEEP")
  body=$(status_of "$protocol")
  arg="actions:--pid-file $(windows_path "$work/child-$children.pid") $SLEEP"
  check "$protocol: running" "{\"pid\":$pid,\"arg_length\":${#arg},\"log_captured\":true}" \
    "$(jq -c '.child | {pid, arg_length, log_captured}' <<<"$body")"
  check "$protocol: running, the checked path" "$child_image" "$(jq -r '.child.path' <<<"$body" | sed 's/.*\\//')"
  check "$protocol: running, since" 1 \
    "$(jq -r '.child.started_at' <<<"$body" | grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$')"

  # Replaced, stopped, exited with a status: the child held (or null) and
  # the last exit (without its time) after each.
  previous=$pid
  pid=$(start_child "$protocol" "$SLEEP")
  body=$(status_of "$protocol")
  check "$protocol: replaced, the new child held" "$pid" "$(jq -r '.child.pid' <<<"$body")"
  check "$protocol: replaced, the old one stopped with exit code 1" \
    "{\"pid\":$previous,\"exit_code\":1,\"signal\":null,\"stopped\":true}" "$(last_exit_of "$body")"
  check "$protocol: replaced, the old one has ended" 1 "$(runs "$previous" && echo 0 || echo 1)"

  check "$protocol: stop answers empty" "" "$(stop_child "$protocol")"
  body=$(status_of "$protocol")
  check "$protocol: stopped" "null {\"pid\":$pid,\"exit_code\":1,\"signal\":null,\"stopped\":true}" \
    "$(child_of "$body") $(last_exit_of "$body")"

  pid=$(start_child "$protocol" "--sleep 200 --exit 7")
  for _ in $(seq 1 100); do
    body=$(status_of "$protocol")
    [[ $(child_of "$body") == null ]] && break
    sleep 0.1
  done
  check "$protocol: exited with a status" "null {\"pid\":$pid,\"exit_code\":7,\"signal\":null,\"stopped\":false}" \
    "$(child_of "$body") $(last_exit_of "$body")"
  check "$protocol: the ended child's time" 1 \
    "$(jq -r '.last_exit.ended_at' <<<"$body" | grep -cE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$')"
  check "$protocol: nothing recorded once no child is held" 1 "$(record_kept && echo 0 || echo 1)"
done

# A stop ends what the child started as well (its job).
start_child http1.1 "--spawn-sleeper 600000 $SLEEP" >/dev/null
for _ in $(seq 1 50); do
  [[ $(driver running "$child_image" | value pid) != "" ]] && break
  sleep 0.1
done
stop_child http1.1 >/dev/null
check "a stop ends the child and what it started" 1 "$(driver_status running "$child_image")"

# ---- sc stop / sc start with a running child ----
writes="--ignore-write-errors"
for _ in $(seq 1 600); do writes+=" --stderr line\\n --sleep 200"; done
pid=$(start_child http1.1 "$writes")
for _ in $(seq 1 50); do
  [[ $(curl -s "$URL/logs") == *line* ]] && break
  sleep 0.1
done
check "the child writes to the log" 1 "$(curl -s "$URL/logs" | grep -c -m 1 '^line$')"
check "its record is kept in the service's key" 0 "$(record_kept; echo $?)"
check "the record names it" "pid=$pid" \
  "$(run_wine reg query "$KEY" /v HeldChild | sed -n 's/.*REG_BINARY *//p' | xxd -r -p | sed -n 2p)"

sc_stop
check "nothing serves after sc stop" 7 "$(curl -s -o /dev/null "$URL/ping"; echo $?)"
sleep 2
check "the child runs on, writing without a reader, 2 s after sc stop" 0 "$(runs "$pid"; echo $?)"

sc_start
body=$(status_of http1.1)
check "sc start holds it again, its log not captured" "{\"pid\":$pid,\"log_captured\":false}" \
  "$(jq -c '.child | {pid, log_captured}' <<<"$body")"
check "over h2c too" "$pid" "$(jq -r '.child.pid' <<<"$(status_of h2c)")"

# A crash of the service's process ends nothing either; the next start holds
# the child again.
service_pid=$(driver query "$NAME" | value pid)
watch_process "$DRIVER_EXE" "$service_pid" "$work/watch"
run_wine taskkill /F /PID "$service_pid" >/dev/null || true
check "the service's process is ended by force" 1 "$([[ -n $(watched_exit_code "$work/watch") ]] && echo 1 || echo 0)"
check "the child runs on after the crash" 0 "$(runs "$pid"; echo $?)"
sc_start
check "the next start holds it again" "{\"pid\":$pid,\"log_captured\":false}" \
  "$(jq -c '.child | {pid, log_captured}' <<<"$(status_of http1.1)")"

watch_process "$DRIVER_EXE" "$pid" "$work/watch"
check "/stop ends the child taken back" "" "$(stop_child h2c)"
check "with exit code 1" 1 "$(watched_exit_code "$work/watch")"
body=$(status_of http1.1)
check "and the status says so" "null {\"pid\":$pid,\"exit_code\":1,\"signal\":null,\"stopped\":true}" \
  "$(child_of "$body") $(last_exit_of "$body")"
check "its record goes" 1 "$(record_kept && echo 0 || echo 1)"

# ---- records that are never acted on ----
# A live program the service did not launch, and one that has ended.
pid_file="$work/stranger.pid"
gone_file="$work/gone.pid"
rm -f "$pid_file" "$gone_file"
wine "$child_exe" --pid-file "$(windows_path "$pid_file")" --sleep 600000 </dev/null >/dev/null 2>&1 &
for _ in $(seq 1 100); do [[ -s $pid_file ]] && break; sleep 0.1; done
stranger=$(tr -d '\r\n' <"$pid_file")
identity=$(driver identify "$stranger")
check "the stranger can be identified" "$stranger" "$(value pid <<<"$identity")"
start_time=$(value start_time <<<"$identity")
device=$(value executable_device <<<"$identity")
file=$(value executable_file <<<"$identity")
run_wine "$child_exe" --pid-file "$(windows_path "$gone_file")" --exit 0 >/dev/null || true
gone=$(tr -d '\r\n' <"$gone_file")
record() {  # record PID START_TIME DEVICE FILE
  printf 'zelvora-child-record 1\npid=%s\nstart_time=%s\nexecutable_device=%s\nexecutable_file=%s\nstarted_at=0\narg_length=0\npath=%s' \
    "$1" "$2" "$3" "$4" "$(windows_path "$child_exe")"
}
hex() { xxd -p | tr -d '\n'; }

rows=(
  "a process that has gone|REG_BINARY|$(record "$gone" "$start_time" "$device" "$file" | hex)"
  "another creation time under the recorded id|REG_BINARY|$(record "$stranger" $((start_time + 1)) "$device" "$file" | hex)"
  "another image under the recorded id|REG_BINARY|$(record "$stranger" "$start_time" "$device" $((file + 1)) | hex)"
  "a malformed record|REG_BINARY|$(printf 'zelvora-child-record 1\npid=%s\n' "$stranger" | hex)"
  "a value of another type|REG_SZ|zelvora-child-record 1"
  # Last, the control row: the same stranger, the record true in every check.
  "the recorded program itself, unchanged|REG_BINARY|$(record "$stranger" "$start_time" "$device" "$file" | hex)"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name type data <<<"$row"
  sc_stop
  run_wine reg add "$KEY" /v HeldChild /t "$type" /d "$data" /f >/dev/null
  sc_start
  body=$(status_of http1.1)
  if [[ $name == "the recorded program itself, unchanged" ]]; then
    # The control row: every check passes, so the service holds it.
    check "$name: held" "$stranger" "$(jq -r '.child.pid' <<<"$body")"
    check "$name: /stop ends it" "" "$(stop_child http1.1)"
    check "$name: it has ended" 1 "$(runs "$stranger" && echo 0 || echo 1)"
    break
  fi
  check "$name: no child held" "null" "$(child_of "$body")"
  check "$name: the record is discarded" 1 "$(record_kept && echo 0 || echo 1)"
  check "$name: /stop answers empty" "" "$(stop_child http1.1)"
  check "$name: the stranger was not acted on" 0 "$(runs "$stranger"; echo $?)"
done

check "remove" 1 "$(driver remove "$NAME" | value removed)"
finish
