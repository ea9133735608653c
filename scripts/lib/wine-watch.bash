# Sourced by the Windows service tests: the exit code of a service process
# that something else ends. A process that has ended and that nobody holds
# cannot be opened any more, so the driver holds it from the background first.
#   watch_process DRIVER_EXE PID FILE   returns once the process is held
#   watched_exit_code FILE              waits for it to end; prints its exit code

watch_process() {
  wine "$1" wait-exit "$2" 60000 </dev/null >"$3" 2>/dev/null &
  WATCHER_PID=$!
  for _ in $(seq 1 100); do
    grep -q waiting=1 "$3" 2>/dev/null && return
    sleep 0.1
  done
}

watched_exit_code() {
  wait "$WATCHER_PID" || true
  tr -d '\r' <"$1" | sed -n 's/^exit_code=//p'
}
