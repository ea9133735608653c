#!/usr/bin/env bash
# The installed demo child treats no argument as a command: given the test
# child's actions (one "actions:..." argument as the service passes it, or
# separate words), it writes its greeting or "argument: <it>" lines to
# standard error and nothing else, exits 0, and leaves no file and no process
# behind (a process that kept standard error open would hold up the capture
# below and add its own line).
#
# Usage: demo_child_acts_on_nothing.sh CHILD FOLDER [RUNNER...]
#   CHILD   the installed demo child (as RUNNER takes it: a Windows path
#           for wine)
#   FOLDER  an empty folder to run in; every file argument points into it
#   RUNNER  what runs CHILD, e.g. wine (nothing: run it directly)
# Prints one line per failed case and exits 1 when there was one. Needs only
# bash and coreutils, so that it also runs inside the package test's
# container.
set -uo pipefail
child=$1 folder=$2
[[ -e $child ]] && child=$(realpath "$child")  # it runs in FOLDER
shift 2
cd "$folder" || exit 2
[[ -z $(ls -A) ]] || { echo "FAIL - $folder is not empty"; exit 2; }
here=$PWD

# Each case: the arguments, separated by tabs.
cases=(
  ""
  "hello"
  "actions:--pid-file $here/pid --stderr written --stdout written"
  "actions:--pid-file pid --sleep 1 --exit 7"
  "actions:--spawn-sleeper 200 --stderr spawned\\n"
  "actions:--repeat 3 --stderr a --print-args --list-fds --empty-write"
  "actions:--ignore-write-errors --tick 100"
  'actions:--pid-file \\.\pipe\zelvora-helper-test'
  $'--pid-file\tpid\t--stderr\tx\t--spawn-sleeper\t200'
  "--stderr=written"
  "--sleep=200"
)

stdout_file=$(mktemp)
trap 'rm -f "$stdout_file"' EXIT
failures=0
for case in "${cases[@]}"; do
  args=()
  [[ -n $case ]] && IFS=$'\t' read -r -a args <<<"$case"
  expected=""
  if ((${#args[@]} == 0)); then
    expected="hello from the helper child"$'\n'
  fi
  for arg in "${args[@]}"; do expected+="argument: $arg"$'\n'; done
  # The trailing "." keeps the last line feed through $(...).
  stderr=$( { "$@" "$child" "${args[@]}" 2>&1 >"$stdout_file" || echo "exit status $?"; echo .; } )
  stdout=$(cat "$stdout_file")
  stderr=${stderr%.}
  files=$(ls -A)
  if [[ $stderr != "$expected" || -n $stdout || -n $files ]]; then
    echo "FAIL - $(printf '%q ' "${args[@]}")"
    echo "       standard error: $(printf '%q' "$stderr") (expected $(printf '%q' "$expected"))"
    [[ -z $stdout ]] || echo "       standard output: $(printf '%q' "$stdout")"
    [[ -z $files ]] || echo "       files left in $folder: $files"
    failures=$((failures + 1))
  fi
  rm -rf ./* ./.[!.]* 2>/dev/null
done
((failures == 0))
