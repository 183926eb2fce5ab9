#!/bin/sh
# Runs a command in a network namespace of its own with loopback and two adapters: "eth0" (one
# end of a veth pair) at the private 192.168.1.5 and the bridge "docker0" at 172.17.0.1, so the team door's LAN addresses are
# read from the real interface listing without touching this machine's network. Unprivileged
# users get the namespace through a user namespace of their own.
set -eu
if [ "${KAVRA_TEAM_LAN_NETNS:-}" != 1 ]; then
  export KAVRA_TEAM_LAN_NETNS=1
  if unshare --net true 2>/dev/null; then
    exec unshare --net -- "$0" "$@"
  fi
  exec unshare --user --map-root-user --net -- "$0" "$@"
fi
ip link set lo up
ip link add eth0 type veth peer name peer0
ip addr add 192.168.1.5/24 dev eth0
ip link set peer0 up
ip link set eth0 up
ip link add docker0 type bridge
ip addr add 172.17.0.1/16 dev docker0
ip link set docker0 up
"$@"
