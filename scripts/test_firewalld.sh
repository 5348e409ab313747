#!/usr/bin/env bash
# A live firewalld for the firewall tests, in a network namespace of its own
# (its nftables rules would get in the way of the iptables and ufw tests'
# namespace). Nothing of it is installed on the machine and nothing of it
# runs there: setup.sh downloads the packages, this unpacks them into DIR,
# and everything runs inside the namespace and a private mount namespace
# (tmpfs over /run and /usr/local/sbin) holding a system bus of its own,
# firewalld, and an sshd whose sessions see that bus. A firewalld started on
# the machine itself would firewall the machine.
#
#   scripts/test_firewalld.sh start DIR    starts it, prints exports
#   scripts/test_firewalld.sh stop DIR     ends it and removes the namespace
#
# Commands reach that mount namespace through `nsenter -t $TV_FWD_PID -m -n`.
set -euo pipefail
# shellcheck source=scripts/test_netns.sh
source "$(dirname "$0")/test_netns.sh"

log() { echo "test_firewalld: $*" >&2; }

missing() {  # reason
  if [ "${CI:-}" = true ]; then
    log "$1: the firewalld tests cannot run (CI=true)"
    return 1
  fi
  log "$1: firewalld tests will skip"
}

DEBS=/var/cache/tervana/firewalld

names() {  # tag
  NETNS=tvfd${1:-}
  VETH_HOST=tvfd${1:-}h
  VETH_NS=tvfd${1:-}n
}

stop() {
  local dir=$1
  local state=$dir/firewalld
  [ -f "$dir/tag" ] && names "$(cat "$dir/tag")" || names ""
  # Every process of it lives in the namespace: firewalld, its bus, the sshd
  # and their sessions.
  if ip netns list 2>/dev/null | grep -qw "^$NETNS"; then
    local pids
    pids=$(ip netns pids "$NETNS" 2>/dev/null || true)
    [ -n "$pids" ] && kill -TERM $pids 2>/dev/null || true
    sleep 0.2
    pids=$(ip netns pids "$NETNS" 2>/dev/null || true)
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
    ip netns del "$NETNS" 2>/dev/null || true
  fi
  ip link del "$VETH_HOST" 2>/dev/null || true
  rm -rf "$state"
}

# The downloaded packages; fetched here if setup.sh could not (bounded).
debs() {
  if ! ls "$DEBS"/firewalld_*.deb >/dev/null 2>&1; then
    install -d -m 0755 "$DEBS"
    local pkgs
    pkgs=$(apt-get -s install firewalld 2>/dev/null | awk '/^Inst /{print $2}')
    [ -n "$pkgs" ] && (cd "$DEBS" && timeout 120 apt-get download -q $pkgs >/dev/null 2>&1) || true
  fi
  ls "$DEBS"/firewalld_*.deb >/dev/null 2>&1
}

# The programs as wrappers around the unpacked tree; firewalld and the
# offline tool read the namespace's own configuration.
make_wrappers() {  # state
  local state=$1 root=$1/root
  install -d -m 0755 "$state/bin"
  local env="PYTHONPATH='$root/usr/lib/python3/dist-packages' LD_LIBRARY_PATH='$root/usr/lib/x86_64-linux-gnu'"
  local conf="--system-config '$state/etc' --default-config '$root/usr/lib/firewalld'"
  cat >"$state/bin/firewalld" <<SH
#!/bin/sh
exec env $env /usr/bin/python3 '$root/usr/sbin/firewalld' $conf "\$@"
SH
  cat >"$state/bin/firewall-cmd" <<SH
#!/bin/sh
exec env $env /usr/bin/python3 '$root/usr/bin/firewall-cmd' "\$@"
SH
  cat >"$state/bin/firewall-offline-cmd" <<SH
#!/bin/sh
exec env $env /usr/bin/python3 '$root/usr/bin/firewall-offline-cmd' $conf "\$@"
SH
  # What the page runs to start and stop it; everything else goes on to the
  # real systemctl (which has no systemd to talk to here).
  cat >"$state/bin/systemctl" <<SH
#!/bin/sh
for last; do :; done
case "\$1 \$last" in
  "start firewalld"|"start firewalld.service"|"enable firewalld"|"restart firewalld")
    exec '$state/bin/tv-firewalld' start ;;
  "stop firewalld"|"stop firewalld.service"|"disable firewalld")
    exec '$state/bin/tv-firewalld' stop ;;
  "is-active firewalld"|"is-active firewalld.service")
    if '$state/bin/firewall-cmd' --state >/dev/null 2>&1; then echo active; exit 0; fi
    echo inactive; exit 3 ;;
esac
exec /bin/systemctl "\$@"
SH
  cat >"$state/bin/tv-firewalld" <<SH
#!/bin/sh
# Starts or stops the namespace's firewalld, waiting (bounded) until it runs.
case "\$1" in
  start)
    if '$state/bin/firewall-cmd' --state >/dev/null 2>&1; then exit 0; fi
    setsid '$state/bin/firewalld' --nofork --nopid --log-target console \
      >>'$state/firewalld.log' 2>&1 </dev/null &
    echo \$! >'$state/firewalld.pid'
    i=0
    until '$state/bin/firewall-cmd' --state >/dev/null 2>&1; do
      i=\$((i + 1))
      if [ \$i -ge 150 ]; then echo "firewalld did not start" >&2; exit 1; fi
      sleep 0.2
    done ;;
  stop)
    [ -s '$state/firewalld.pid' ] || exit 0
    pid=\$(cat '$state/firewalld.pid')
    kill "\$pid" 2>/dev/null || exit 0
    i=0
    while kill -0 "\$pid" 2>/dev/null; do
      i=\$((i + 1))
      if [ \$i -ge 100 ]; then kill -KILL "\$pid" 2>/dev/null; break; fi
      sleep 0.1
    done
    rm -f '$state/firewalld.pid' ;;
esac
SH
  chmod 0755 "$state/bin/"*
}

# Runs inside the private mount namespace: the bus, firewalld, then the sshd.
make_inside() {  # state
  local state=$1
  cat >"$state/dbus.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
XML
  cat >"$state/inside.sh" <<SH
#!/bin/sh
set -e
mount -t tmpfs -o mode=0755 tmpfs /run
install -d -m 0755 /run/dbus /run/sshd
mount -t tmpfs -o mode=0755 tmpfs /usr/local/sbin
cp '$state/bin/'* /usr/local/sbin/
dbus-daemon --config-file='$state/dbus.conf' --fork --print-pid >'$state/dbus.pid'
'$state/bin/tv-firewalld' start
/usr/sbin/sshd -f '$state/sshd_config' -E '$state/sshd.log'
SH
  chmod 0755 "$state/inside.sh"
}

start() {
  local dir=$1
  local state=$dir/firewalld priv=$dir/private
  if ! command -v ip >/dev/null || ! command -v dbus-daemon >/dev/null ||
    ! command -v nsenter >/dev/null || ! command -v unshare >/dev/null; then
    missing "no ip, dbus-daemon, nsenter or unshare"
    return
  fi
  if ! debs; then
    missing "no firewalld packages in $DEBS (scripts/setup.sh test downloads them)"
    return
  fi
  stop "$dir"
  install -d -m 0711 "$state"
  install -d -m 0755 "$state/root"
  local deb
  for deb in "$DEBS"/*.deb; do dpkg-deb -x "$deb" "$state/root"; done
  cp -a "$state/root/etc/firewalld" "$state/etc"
  if ! ip netns add "$NETNS" 2>"$state/netns.err"; then
    missing "no network namespaces here ($(cat "$state/netns.err"))"
    rm -rf "$state"
    return
  fi
  local n
  n=$(netns_pick_subnet 10.214)
  local host_addr=10.214.$n.1 ns_addr=10.214.$n.2
  local host_addr6=fd42:214:$n::1 ns_addr6=fd42:214:$n::2
  netns_link "$NETNS" "$VETH_HOST" "$VETH_NS" "$host_addr" "$ns_addr" "$host_addr6" "$ns_addr6"

  { netns_sshd_config "$ns_addr" "$ns_addr6" "$priv" "$state"; cat <<CFG; } >"$state/sshd_config"
PermitRootLogin prohibit-password
PasswordAuthentication no
AuthorizedKeysFile $dir/root_keys/authorized_keys
AllowUsers root
CFG
  /usr/sbin/sshd -t -f "$state/sshd_config"
  make_wrappers "$state"
  make_inside "$state"
  if ! timeout 60 ip netns exec "$NETNS" unshare -m --propagation private "$state/inside.sh" \
    >"$state/inside.log" 2>&1; then
    log "firewalld did not come up in $NETNS; see $state/inside.log and $state/firewalld.log"
    return 1
  fi
  netns_wait_sshd "$ns_addr" "$state/sshd.log"
  local deadline=$((SECONDS + 5))
  until [ -s "$state/sshd.pid" ]; do
    if [ $SECONDS -ge $deadline ]; then
      log "the firewalld namespace's sshd wrote no pid file; see $state/sshd.log"
      return 1
    fi
    sleep 0.05
  done
  cat <<ENV
export TV_FWD_NETNS=$NETNS
export TV_FWD_PID=$(cat "$state/sshd.pid")
export TV_FWD_HOST=$ns_addr
export TV_FWD_PEER=$host_addr
export TV_FWD_HOST6=$ns_addr6
export TV_FWD_PEER6=$host_addr6
export TV_FWD_INTERFACE=$VETH_NS
export TV_FWD_CONFIG='$state/etc'
ENV
}

case "${1:-}" in
  start) names "$(cat "$2/tag" 2>/dev/null || true)"; start "$2" ;;
  stop) stop "$2" ;;
  *) echo "usage: $0 start DIR | stop DIR" >&2; exit 2 ;;
esac
