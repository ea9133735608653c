# Sourced by the Windows service tests: Windows programs run from Linux under
# Wine, and the service driven through the service control manager.
#   windows_path PATH          the Linux path as Wine's Z: drive shows it
#   run_wine PROGRAM ARGS...   runs it; its CRLF line ends become LF
#   driver ARGS...             the service driver (DRIVER_EXE); its output
#   driver_status ARGS...      0 when the driver's call succeeded, else its exit status
#   value KEY                  the value of the "KEY=value" line on standard input
#   wait_until_serving URL     waits up to 20 s for URL/ping to answer; 0 when it does

windows_path() { echo "Z:${1//\//\\}"; }
run_wine() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }
driver() { run_wine "$DRIVER_EXE" "$@" || true; }
driver_status() {
  local status=0
  run_wine "$DRIVER_EXE" "$@" >/dev/null || status=$?
  echo "$status"
}
value() { sed -n "s/^$1=//p"; }
wait_until_serving() {
  for _ in $(seq 1 100); do
    command curl -s --max-time 5 -o /dev/null "$1/ping" && return 0
    sleep 0.2
  done
  return 1
}
