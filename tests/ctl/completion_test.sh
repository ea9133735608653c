#!/usr/bin/env bash
# The bash completion of zelvoractl, as bash calls it: the words typed so far
# in, the offered words out. Usage: completion_test.sh COMPLETION_FILE
set -u
source "$1"
cd "$(mktemp -d)" && touch program.bin programs.txt && mkdir programs.d
failures=0
expect() {
  local wanted=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _zelvoractl
  # compgen lists files in the folder's order.
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' ')
  if [[ $got != "$wanted" ]]; then
    echo "[$*]: offered \"$got\", expected \"$wanted\""
    failures=$((failures + 1))
  fi
}
expect "check help logs ping start status stop version whoami" zelvoractl ""
expect "start status stop" zelvoractl st
expect "logs" zelvoractl --json --timeout 5 lo
expect "--follow" zelvoractl logs --f
expect "--lines" zelvoractl logs --l
expect "" zelvoractl logs -n ""
expect "check logs manual ping start status stop version whoami" zelvoractl help ""
expect "start status stop" zelvoractl --json help st
expect "" zelvoractl help logs ""
expect "" zelvoractl ping --f
expect "127.0.0.1:47890" zelvoractl --address ""
expect "" zelvoractl --timeout ""
expect "program.bin programs.d programs.txt" zelvoractl --address 127.0.0.1:1 check prog
expect "program.bin" zelvoractl start program.
expect "" zelvoractl start program.bin ""
rm -r "$PWD"
exit $((failures > 0))
