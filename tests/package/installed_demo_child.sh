#!/usr/bin/env bash
# What `cmake --install` ships as the demo child: the one program in
# libexec/zelvora-helper/, the file the default build pins, no installed file
# is the test child (tools/test_child), and the demo acts on none of the test
# child's actions (demo_child_acts_on_nothing.sh).
#
# Usage: installed_demo_child.sh BUILD_DIR TEST_CHILD SCRATCH_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/checks.bash"
build=$(realpath "$1") test_child=$(realpath "$2") scratch=$3

rm -rf "$scratch"
mkdir -p "$scratch/run"
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; exit 1; }

check "libexec/zelvora-helper holds the demo child alone" zelvora-helper-child \
  "$(ls -A "$prefix/libexec/zelvora-helper")"
child=$prefix/libexec/zelvora-helper/zelvora-helper-child
digest=$(sha256sum "$child" | cut -d' ' -f1)
if [[ -z $(tr -d '\n' <"$build/generated/accepted_digest_choice.txt") ]]; then
  check "the default build pins the installed demo child" "$digest" "$(cat "$build/generated/accepted_digest.txt")"
else
  echo "# this build pins another program: the default pin is not checked"
fi
test_digest=$(sha256sum "$test_child" | cut -d' ' -f1)
check "no installed file is the test child" "" \
  "$(find "$prefix" -type f -exec sha256sum {} + | grep "^$test_digest " || true)"
check "the installed demo child acts on no argument" "" \
  "$(bash "$here/demo_child_acts_on_nothing.sh" "$child" "$scratch/run")"
finish
