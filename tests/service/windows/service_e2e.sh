#!/usr/bin/env bash
# End to end under Wine: installs the service (the build pinned to the test
# child, zelvora-test-service.exe) in a fresh Wine prefix, drives its four
# routes from Linux with curl (HTTP/1.1) and nghttp (HTTP/2 by prior
# knowledge), sends it service controls, stops it (the stop control succeeds
# and the service reports itself stopped), starts and stops it again, and
# checks that the child it launched keeps running; also the console start,
# and a start from a folder others can change. Wine's event log keeps no
# events: its ReportEventW traces its arguments, which show the service's
# events (type, ID, strings) instead.
# Runs in a private network namespace, so port 47890 is its own.
#
# Usage: service_e2e.sh SERVICE_EXE DRIVER_EXE TEST_CHILD_EXE WORK_DIR
set -euo pipefail
source "$(dirname "$0")/../../../scripts/lib/private-network.bash"
in_private_network "$@"

service_exe=$(realpath "$1")
driver_exe=$(realpath "$2")
child_exe=$(realpath "$3")
child_image=$(basename "$child_exe")
work=$(realpath -m "$4")
NAME=ZelvoraHelperService
URL=http://127.0.0.1:47890
source "$(dirname "$0")/../../../scripts/lib/wine-prefix.bash"
source "$(dirname "$0")/../../../scripts/lib/checks.bash"
source "$(dirname "$0")/../../../scripts/lib/wine-watch.bash"
DRIVER_EXE=$driver_exe
source "$(dirname "$0")/wine_service.bash"

# Every client call has a time limit: a hang must fail the run, not stall it.
curl() { command curl --max-time 30 "$@"; }
nghttp() { timeout 30 nghttp "$@"; }

# One HTTP/2 request by prior knowledge: "<status> <version>:<body>".
h2() { curl -s --http2-prior-knowledge -w '%{http_code} %{http_version}:' -o "$work/body" "$@" && cat "$work/body"; }

mkdir -p "$work"
trap wine_prefix_down EXIT
trap 'exit 130' INT TERM
# The service's ReportEventW calls (fixme:advapi) and their strings
# (eventlog) go to the prefix's service log.
wine_prefix_up "$work/wineprefix.$$" -all,fixme+advapi,+eventlog
echo "# Wine prefix ready"

# Console start: the dispatcher refuses, one error line, exit status 1.
status=0
wine "$service_exe" ignored arguments </dev/null >"$work/console.out" 2>"$work/console.err" || status=$?
check "console start exits with 1" 1 "$status"
console_line=$(tr -d '\r' <"$work/console.err")
check "console start writes one Error line with code 1063" 1 \
  "$(grep -c '^Error: service control call failed (code 1063, category uncategorized, message ".*")$' <<<"$console_line")"
check "console start writes nothing else" 1 "$(wc -l <<<"$console_line")"

# Started from a folder that every user may change, it refuses to run before
# anything else: one Error line, exit status 1.
open_folder="$work/open-folder"
mkdir -p "$open_folder"
chmod 0777 "$open_folder"
cp "$service_exe" "$open_folder/zelvora-helper.exe"
status=0
WINEDEBUG=-all,fixme+advapi wine "$open_folder/zelvora-helper.exe" </dev/null >"$work/open.out" 2>"$work/open.err" ||
  status=$?
check "started from a folder others can change, it exits with 1" 1 "$status"
check "and says where and who" 1 \
  "$(tr -d '\r' <"$work/open.err" | grep -c '^Error: the folder .* can be changed by .*(S-1-1-0).*; the service runs only from where administrators')"
# ReportEventW (source, type, category, ID, user, string count, ...)
report_event() { grep -c "ReportEventW ([0-9A-F]*,$1,0x0000,$2,[0-9A-F]*,$3," || true; }
check "and records it as an error event 300 of the service's source" "1 1" \
  "$(grep -c 'RegisterEventSourceW ((null),L"ZelvoraHelperService")' "$work/open.err") \
$(report_event 0x0001 0x0000012c 0x0001 <"$work/open.err")"

check "install" 1 "$(driver install "$NAME" "$(windows_path "$service_exe")" | value installed)"
start_output=$(driver start "$NAME")
echo "$start_output" | sed 's/^/# start: /'
check "start" 1 "$(value started <<<"$start_output")"

for _ in $(seq 1 100); do
  curl -s -o /dev/null "$URL/ping" && break
  sleep 0.2
done
status_output=$(driver query "$NAME")
check "the service reports running" 4 "$(value state <<<"$status_output")"
check "the service is an own-process service" 16 "$(value type <<<"$status_output")"
check "the service accepts only stop" 1 "$(value controls <<<"$status_output")"
service_pid=$(value pid <<<"$status_output")

digest=$(sha256sum "$child_exe" | cut -d' ' -f1)
check "ping over HTTP/1.1" "$digest" "$(curl -s --http1.1 "$URL/ping")"
check "ping over HTTP/2 (nghttp)" "$digest" "$(nghttp "$URL/ping" || echo "nghttp failed")"
check "ping over HTTP/2 (curl)" "200 2:$digest" "$(h2 "$URL/ping")"
check "ping content type" "text/plain; charset=utf-8" \
  "$(curl -s -o /dev/null -w '%{content_type}' "$URL/ping")"
check "unknown route" "405 HTTP method not allowed" \
  "$(curl -s -w '%{http_code} ' -o "$work/body" "$URL/other" && cat "$work/body")"

child_path=$(windows_path "$child_exe")
json_path=${child_path//\\/\\\\}
body() { printf '{"path":"%s","arg":"%s"}' "$json_path" "$1"; }
check "start over HTTP/1.1 launches the child" "200:" \
  "$(curl -s --http1.1 -w '%{http_code}:' -o "$work/body" -H 'Content-Type: application/json' \
      --data-binary "$(body 'e2e says hi')" "$URL/start" && cat "$work/body")"
logs=""
for _ in $(seq 1 50); do
  logs=$(nghttp "$URL/logs" || echo "nghttp failed")
  [[ -n $logs ]] && break
  sleep 0.2
done
check "logs over HTTP/2 hold the child's line" "argument: e2e says hi" "$logs"
check "logs over HTTP/1.1 hold the same" "argument: e2e says hi" "$(curl -s --http1.1 "$URL/logs")"
check "logs content type" "text/plain" "$(curl -s -o /dev/null -w '%{content_type}' "$URL/logs")"
check "stop over HTTP/1.1" "200:" \
  "$(curl -s --http1.1 -X POST -w '%{http_code}:' -o "$work/body" "$URL/stop" && cat "$work/body")"
check "a refused file" "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of applications with the SHA256 hash: $digest." \
  "$(curl -s -H 'Content-Type: application/json' --data-binary '{"path":"Z:\\no\\such.exe","arg":""}' "$URL/start")"

body --sleep=600000 >"$work/linger.json"
check "start over HTTP/2 launches a lingering child" "200 2:" \
  "$(h2 -H 'content-type: application/json' --data-binary @"$work/linger.json" "$URL/start")"
check "the lingering child runs" 0 "$(driver_status running "$child_image")"
check "stop over HTTP/2 answers empty" "200 2:" "$(h2 -X POST "$URL/stop")"
check "stop ends the child" 1 "$(driver_status running "$child_image")"
check "start over HTTP/2 again" "200 2:" \
  "$(h2 -H 'content-type: application/json' --data-binary @"$work/linger.json" "$URL/start")"

# Controls other than stop change nothing. Wine's ControlService reports
# success even where the handler answers 120, and its service manager itself
# refuses pause (1052) for a service that accepts only stop.
for control in 4 2 200; do
  result=$(driver control "$NAME" "$control")
  outcome=$(value controlled <<<"$result")
  [[ -n $outcome ]] || outcome="error $(value error <<<"$result")"
  echo "# control $control: $outcome"
  case $outcome in 1 | "error 1052" | "error 120") outcome=answered ;; esac
  check "control $control is answered" answered "$outcome"
  result=$(driver query "$NAME")
  check "control $control leaves the service running" "4 $service_pid" \
    "$(value state <<<"$result") $(value pid <<<"$result")"
  check "control $control leaves the service serving" "$digest" "$(curl -s "$URL/ping")"
done

# Stop: the handler answers success, the service reports itself stopped with
# exit code 0, and the process ends with exit code 0. Twice, with a start in
# between, so a stop that only sometimes beats the end of its process shows.
for round in first second; do
  watch_process "$driver_exe" "$service_pid" "$work/watch"
  stop_result=$(driver control "$NAME" 1)
  echo "# stop ($round): $(tr '\n' ' ' <<<"$stop_result")"
  check "stop succeeds ($round)" 1 "$(value controlled <<<"$stop_result")"
  check "stop ends the service process with exit code 0 ($round)" 0 "$(watched_exit_code "$work/watch")"
  result=$(driver query "$NAME")
  check "the service reports stopped with exit code 0 ($round)" "1 0" \
    "$(value state <<<"$result") $(value win32_exit <<<"$result")"
  check "nothing listens after the stop ($round)" 7 "$(curl -s -o /dev/null "$URL/ping"; echo $?)"
  check "the child outlives the service ($round)" 0 "$(driver_status running "$child_image")"
  [[ $round == first ]] || break
  check "start after the stop" 1 "$(driver start "$NAME" | value started)"
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "$URL/ping" && break
    sleep 0.2
  done
  check "the restarted service answers" "$digest" "$(curl -s "$URL/ping")"
  service_pid=$(driver query "$NAME" | value pid)
done
check "remove" 1 "$(driver remove "$NAME" | value removed)"

# The events the service wrote, from Wine's traces of its calls: types 4
# (information) and 2 (warning). The user's SID shows only as a pointer.
events=$(tr -d '\r' <"$WINEPREFIX.warmup.log")
check "each time it listens: information event 100, four strings" 2 "$(report_event 0x0004 0x00000064 0x0004 <<<"$events")"
check "each launch: information event 200, seven strings" 3 "$(report_event 0x0004 0x000000c8 0x0007 <<<"$events")"
check "the refused file: warning event 200, seven strings" 1 "$(report_event 0x0002 0x000000c8 0x0007 <<<"$events")"
check "each stop over HTTP: information event 201, five strings" 2 "$(report_event 0x0004 0x000000c9 0x0005 <<<"$events")"
check "each stop control: information event 101, one string" 2 "$(report_event 0x0004 0x00000065 0x0001 <<<"$events")"
check "the listening event holds the accepted digest" 2 "$(grep -c "ReportEventW L\"$digest\"" <<<"$events" || true)"
check "a launch holds the child's path and its result" "3 3" \
  "$(grep -cF "ReportEventW L\"${child_path//\\/\\\\}\"" <<<"$events" || true) \
$(grep -c 'ReportEventW L"launched"' <<<"$events" || true)"
finish
