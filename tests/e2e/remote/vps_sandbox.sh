#!/bin/sh
# Makes this mount and network namespace (tests/e2e/remote/in_netns.sh, as root) a sandboxed
# VPS for the deployment tests, so the deploy script runs for real without touching the
# machine: an overlay over /etc (the test CA joins its trust bundle), empty tmpfs over /opt,
# /run (with /run/systemd/system), /var/lib and /usr/local/sbin, 10.200.0.3 on loopback for
# the release server, and stand-ins of systemctl and journalctl in <dir>/bin (first on the
# SSH session's PATH) that record their calls in <dir>/systemctl.log; `systemctl restart
# kavra-frps` starts the installed frps in the background.
#
#   vps_sandbox.sh <dir> <test CA certificate>
set -eu
dir=$1
ca=$2
[ "$(id -u)" = 0 ] || { echo "vps_sandbox.sh: needs root in its own namespaces" >&2; exit 1; }
ip addr add 10.200.0.3/32 dev lo
mkdir -p "$dir/etc-layer" "$dir/bin"
mount -t tmpfs tmpfs "$dir/etc-layer"
mkdir "$dir/etc-layer/upper" "$dir/etc-layer/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/etc-layer/upper,workdir=$dir/etc-layer/work" /etc
cat "$ca" >>/etc/ssl/certs/ca-certificates.crt
for d in /opt /run /var/lib /usr/local/sbin; do mount -t tmpfs tmpfs "$d"; done
mkdir -p /run/systemd/system /run/sshd

cat >"$dir/bin/systemctl" <<SHIM
#!/bin/sh
echo "systemctl \$*" >>"$dir/systemctl.log"
pidfile=/run/kavra-frps.pid
case "\$1" in
  restart)
    [ "\$2" = kavra-frps ] || exit 0
    if [ -f \$pidfile ]; then
      pid=\$(cat \$pidfile)
      kill "\$pid" 2>/dev/null || true
      n=0
      while kill -0 "\$pid" 2>/dev/null && [ \$n -lt 300 ]; do sleep 0.1; n=\$((n + 1)); done
    fi
    setsid /opt/kavra-frp/frps -c /etc/kavra-frp/frps.toml </dev/null >/run/kavra-frps.log 2>&1 &
    echo \$! >\$pidfile
    ;;
  is-active)
    unit=\$(echo "\$*" | awk '{print \$NF}')
    [ "\$unit" = kavra-frps ] && [ -f \$pidfile ] && kill -0 "\$(cat \$pidfile)" 2>/dev/null
    ;;
esac
SHIM
cat >"$dir/bin/journalctl" <<SHIM
#!/bin/sh
echo "journalctl \$*" >>"$dir/systemctl.log"
cat /run/kavra-frps.log 2>/dev/null || true
SHIM
chmod 755 "$dir/bin/systemctl" "$dir/bin/journalctl"
