# Sourced by the tests that run a service on port 47890: they run in a
# private network namespace of their own, so the port is theirs whatever
# else runs on the machine.
#   private_network_available   0 when this machine can make one (root, or
#                               unprivileged user namespaces)
#   in_private_network "$@"     re-runs the calling script in one (once),
#                               with its loopback up

private_network_user() { [[ $(id -u) -eq 0 ]] || echo --map-root-user; }

private_network_available() {
  unshare --net $(private_network_user) true 2>/dev/null
}

in_private_network() {
  if [[ ${ZELVORA_IN_PRIVATE_NETWORK:-} != 1 ]]; then
    exec env ZELVORA_IN_PRIVATE_NETWORK=1 unshare --net $(private_network_user) -- bash "$0" "$@"
  fi
  ip link set lo up
}
