#!/usr/bin/env bash
# The pin as a packager sets it: configuring one build directory again with
# another ZELVORA_ACCEPTED_SHA256, or back to the default (the demo child's
# digest), changes the digest the build compiles in and the one it reports to
# the packages (generated/accepted_digest.txt).
#
# Usage: pin_follows_configure.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source "$(dirname "$0")/lib.bash"
source_dir=$(realpath "$1") scratch=$(realpath -m "$2")
rm -rf "$scratch"
trap 'rm -rf "$scratch"' EXIT

# pinned DIGEST: configures with that pin (empty: the default), builds the
# digest, prints the digest of the text file and of the generated source.
pinned() {
  cmake -S "$source_dir" -B "$scratch" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVORA_BUILD_TESTS=OFF \
    -DZELVORA_ACCEPTED_SHA256="$1" >"$scratch.log" 2>&1 || { cat "$scratch.log"; return 1; }
  cmake --build "$scratch" --target zelvora_accepted_digest >"$scratch.log" 2>&1 || { cat "$scratch.log"; return 1; }
  echo "$(cat "$scratch/generated/accepted_digest.txt")" \
    "$(sed -n 's/.*accepted_digest = "\([0-9a-f]*\)".*/\1/p' "$scratch/generated/accepted_digest.cpp")"
}
A=$(printf 'a%.0s' {1..64})
B=$(printf '0123456789abcdef%.0s' {1..4})

check "a pin on a fresh build directory" "$A $A" "$(pinned "$A")"
got=$(pinned "")
child=$(sha256sum "$scratch/tools/helper_child/zelvora-helper-child" | cut -d' ' -f1)
check "back to the default: the demo child's digest" "$child $child" "$got"
check "another pin replaces the default" "$B $B" "$(pinned "$B")"
check "the same pin again" "$B $B" "$(pinned "$B")"
check "and back to the default once more" "$child $child" "$(pinned "")"
rm -f "$scratch.log"
finish
