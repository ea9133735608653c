# Sourced by the Windows test scripts: one private Wine prefix per run.
#   wine_prefix_up DIR [SERVICE_WINEDEBUG]
#                         creates the prefix, starts its persistent wineserver
#                         and the Wine daemons; exports WINEPREFIX and friends.
#                         The services of the prefix run with SERVICE_WINEDEBUG
#                         (default -all) and write Wine's traces to
#                         $WINEPREFIX.warmup.log
#   wine_prefix_down      stops everything in that prefix and deletes it
# Only this prefix's processes are ever stopped (wineserver -k), never Wine
# processes by name: other prefixes may be running on the machine.

wine_prefix_up() {
  export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wine wineboot -i </dev/null >"$WINEPREFIX.boot.log" 2>&1
  wineserver -w
  # A persistent server keeps each Wine start fast and keeps services alive
  # between Wine processes.
  wineserver -p </dev/null >/dev/null 2>&1
  # The first process starts the Wine daemons and the service manager, which
  # inherit its output and its WINEDEBUG: keep that output off any pipe, or
  # whoever reads the pipe never sees its end.
  WINEDEBUG=${2:--all} wine cmd /c exit 0 </dev/null >"$WINEPREFIX.warmup.log" 2>&1
}

wine_prefix_down() {
  [[ -n ${WINEPREFIX:-} && -d $WINEPREFIX ]] || return 0
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$WINEPREFIX.boot.log" "$WINEPREFIX.warmup.log"
}
