#!/bin/sh
# Runs a test program in a private network namespace with loopback up, so the
# service's fixed port belongs to that one test. Set as the end-to-end tests'
# CROSSCOMPILING_EMULATOR, it wraps test discovery and every single test.
# Without the rights for a namespace the program runs as it is, with
# ZELVORA_NO_PRIVATE_NETWORK=1 so that the tests skip themselves.
set -u
in_namespace='ip link set lo up && exec "$0" "$@"'
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c "$in_namespace" "$@"
fi
if unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net sh -c "$in_namespace" "$@"
fi
ZELVORA_NO_PRIVATE_NETWORK=1 exec "$@"
