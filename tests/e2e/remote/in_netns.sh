#!/bin/sh
# Runs a command in a network namespace of its own: only loopback, with the
# private address 10.200.0.2 on it standing in for the VPS's public one, so the
# reachability tests reach "outside" without leaving this machine (no route
# leads anywhere else). In a mount namespace of its own /etc/hosts gains
# relay.example.test for that address, so a domain resolves there too.
# Unprivileged users get both through a user namespace of their own.
set -eu
if [ "${KAVRA_TEST_NETNS:-}" != 1 ]; then
  export KAVRA_TEST_NETNS=1
  if unshare --net --mount true 2>/dev/null; then
    exec unshare --net --mount --propagation private -- "$0" "$@"
  fi
  exec unshare --user --map-root-user --net --mount --propagation private -- "$0" "$@"
fi
ip link set lo up
ip addr add 10.200.0.2/32 dev lo
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
cat /etc/hosts >"$hosts"
echo "10.200.0.2 relay.example.test" >>"$hosts"
mount --bind "$hosts" /etc/hosts
"$@"
