#!/usr/bin/env bash
# A server of its own for the firewall tests: a network namespace joined to the
# host by a veth pair, an sshd inside on the veth address, and copies of
# /etc/ufw and /etc/default as the namespace's own state. `ip netns exec`
# mounts those copies over /etc/ufw and /etc/default, and the sshd's sessions
# keep that view, so ufw and iptables run over SSH change only the namespace:
# the host's rules and files stay as they are.
#
#   scripts/test_firewall.sh start DIR USER...   starts it (DIR/private holds the
#                                                sshd's host keys), prints exports
#   scripts/test_firewall.sh stop DIR            removes the namespace, its veth,
#                                                its /etc/netns folder and its sshd
#
# Without ufw or network namespaces it prints nothing, and the tests that need
# it skip; under the test command (CI=true) that fails the start instead. Never use iptables-legacy in the namespace: its tables would make
# every later `iptables -S` there print a warning first.
set -euo pipefail
# shellcheck source=scripts/test_netns.sh
source "$(dirname "$0")/test_netns.sh"

log() { echo "test_firewall: $*" >&2; }

# The firewall server cannot come up: a failure under the test command, else a skip.
missing() {  # reason
  if [ "${CI:-}" = true ]; then
    log "$1: the firewall tests cannot run (CI=true)"
    return 1
  fi
  log "$1: firewall tests will skip"
}

# Interface names stay within 15 characters: the tag is a few letters.
names() {  # tag
  NETNS=tvfw${1:-}
  VETH_HOST=tvfw${1:-}h
  VETH_NS=tvfw${1:-}n
  FW_USER=tvtest${1:-}_fw
  FW_SUDOERS=/etc/sudoers.d/tervana-test-fw${1:-}
  FW_PW_USER=tvtest${1:-}_fwpw
  FW_PW_SUDOERS=/etc/sudoers.d/tervana-test-fwpw${1:-}
}

# firewalld needs a system bus and its daemon, so its user meets a stand-in:
# firewall-cmd and systemctl first on its PATH (also under sudo) that write
# each call's arguments to a log and answer as firewalld 1.x does.
make_fake_firewalld() {
  local fake=$1
  install -d -m 0755 "$fake" "$fake/zones" "$fake/services"
  install -m 0666 /dev/null "$fake/argv.log"
  cat >"$fake/firewall-cmd" <<'SH'
#!/bin/sh
dir=$(dirname "$0")
{ printf 'firewall-cmd'; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >>"$dir/argv.log"
case "$1" in
  --state) echo running; exit 0 ;;
  --get-default-zone) echo public; exit 0 ;;
  --get-zones) echo "block dmz drop external"; echo "home internal public trusted work"; exit 0 ;;
  --list-all)
    if [ "$(id -u)" -ne 0 ]; then
      echo "Authorization failed."
      echo "    Make sure polkit agent is running or run the application as superuser."
      exit 11
    fi
    zone=public
    case "${2:-}" in --zone=*) zone=${2#--zone=} ;; esac
    if [ -f "$dir/zones/$zone" ]; then cat "$dir/zones/$zone"; exit 0; fi
    echo "Error: INVALID_ZONE: $zone"; exit 112 ;;
  --reload) echo success; exit 0 ;;
  --info-service=*)
    name=${1#--info-service=}
    if [ -f "$dir/services/$name" ]; then cat "$dir/services/$name"; exit 0; fi
    echo "Error: INVALID_SERVICE: $name"; exit 101 ;;
  --permanent)
    case "$*" in
      *--add-port=*:*) echo "Error: INVALID_PORT: ${*##*--add-port=}" >&2; exit 102 ;;
    esac
    echo success; exit 0 ;;
esac
echo "usage: see firewall-cmd(1)" >&2
exit 2
SH
  cat >"$fake/systemctl" <<'SH'
#!/bin/sh
dir=$(dirname "$0")
{ printf 'systemctl'; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >>"$dir/argv.log"
if [ "$1" = is-active ]; then
  if [ "$2" = firewalld ]; then echo active; exit 0; fi
  echo inactive; exit 3
fi
exit 0
SH
  cat >"$fake/zones/public" <<'ZONE'
public (active)
  target: default
  icmp-block-inversion: no
  interfaces: eth0
  sources:
  services: dhcpv6-client ssh
  ports: 8080/tcp 60000-61000/udp
  protocols:
  forward: yes
  masquerade: no
  forward-ports:
  source-ports:
  icmp-blocks:
  rich rules:
	rule family="ipv4" source address="10.0.0.0/8" port port="22" protocol="tcp" reject
	rule family="ipv6" service name="http" accept
ZONE
  cat >"$fake/zones/internal" <<'ZONE'
internal
  target: ACCEPT
  icmp-block-inversion: no
  interfaces:
  sources:
  services: mdns samba-client
  ports: 9090/tcp
  protocols:
  forward: yes
  masquerade: no
  forward-ports:
  source-ports:
  icmp-blocks:
  rich rules:
ZONE
  # As firewall-cmd --info-service prints them; "admin-console" is port 22
  # under another name.
  local service
  for service in ssh:22/tcp dhcpv6-client:546/udp http:80/tcp admin-console:22/tcp \
    mdns:5353/udp samba-client:137/udp; do
    printf '%s\n  ports: %s\n  protocols: \n  source-ports: \n  modules: \n  destination: \n  includes: \n  helpers: \n' \
      "${service%%:*}" "${service#*:}" >"$fake/services/${service%%:*}"
  done
  chmod 0755 "$fake/firewall-cmd" "$fake/systemctl"
}

make_fw_user() {  # user sudoers fake password tag
  local user=$1 sudoers=$2 fake=$3 password=$4 tag=$5 dir=$6
  if id "$user" >/dev/null 2>&1; then userdel -f -r "$user" >/dev/null 2>&1 || true; fi
  useradd -m -d "$dir/home/$user" -s /bin/sh "$user"
  # A locked account is refused even with a key.
  echo "$user:$password" | chpasswd
  install -d -m 0700 -o "$user" -g "$user" "$dir/home/$user/.ssh"
  install -m 0600 -o "$user" -g "$user" "$dir/keys/authorized_keys" \
    "$dir/home/$user/.ssh/authorized_keys"
  cat >"$sudoers" <<SUDO
Defaults:$user secure_path="$fake:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
$user ALL=(ALL:ALL) ${tag}ALL
SUDO
  chmod 0440 "$sudoers"
}

stop() {
  local dir=$1
  local state=$dir/firewall
  [ -f "$dir/tag" ] && names "$(cat "$dir/tag")" || names ""
  [ -f "$state/netns" ] && NETNS=$(cat "$state/netns")
  if [ -s "$state/sshd.pid" ]; then
    local pid
    pid=$(cat "$state/sshd.pid")
    kill "$pid" 2>/dev/null || true
    sleep 0.1
    kill -KILL "$pid" 2>/dev/null || true
  fi
  # Sessions still open inside keep the namespace's processes alive.
  if ip netns list 2>/dev/null | grep -qw "^$NETNS"; then
    local pids
    pids=$(ip netns pids "$NETNS" 2>/dev/null || true)
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
    ip netns del "$NETNS" 2>/dev/null || true
  fi
  ip link del "$VETH_HOST" 2>/dev/null || true
  local user
  for user in "$FW_USER" "$FW_PW_USER"; do
    if id "$user" >/dev/null 2>&1; then
      pkill -KILL -u "$user" 2>/dev/null || true
      userdel -f -r "$user" >/dev/null 2>&1 || userdel -f "$user" >/dev/null 2>&1 || true
    fi
  done
  rm -f "$FW_SUDOERS" "$FW_PW_SUDOERS"
  rm -rf "/etc/netns/$NETNS"
  rmdir /etc/netns 2>/dev/null || true
  rm -rf "$state"
}

start() {
  local dir=$1
  shift
  local users=("$@")
  local state=$dir/firewall priv=$dir/private
  if ! command -v ufw >/dev/null || ! command -v iptables >/dev/null || ! command -v ip >/dev/null; then
    missing "no ufw, iptables or ip"
    return
  fi
  stop "$dir"  # leftovers of an earlier run with the same tag
  install -d -m 0700 "$state"
  if ! ip netns add "$NETNS" 2>"$state/netns.err"; then
    local err
    err=$(cat "$state/netns.err")
    rm -rf "$state"
    missing "no network namespaces here ($err)"
    return
  fi
  echo "$NETNS" >"$state/netns"
  local n
  n=$(netns_pick_subnet 10.213)
  local host_addr=10.213.$n.1 ns_addr=10.213.$n.2
  local host_addr6=fd42:213:$n::1 ns_addr6=fd42:213:$n::2
  netns_link "$NETNS" "$VETH_HOST" "$VETH_NS" "$host_addr" "$ns_addr" "$host_addr6" "$ns_addr6"
  # The namespace's own firewall state: ufw writes both folders.
  install -d -m 0755 "/etc/netns/$NETNS"
  cp -a /etc/ufw "/etc/netns/$NETNS/ufw"
  cp -a /etc/default "/etc/netns/$NETNS/default"

  make_fake_firewalld "$state/fake"
  make_fw_user "$FW_USER" "$FW_SUDOERS" "$state/fake" "$(openssl rand -hex 12)" "NOPASSWD: " "$dir"
  # The same stand-in behind a sudo that asks for a password.
  local fw_pw
  fw_pw=$(openssl rand -hex 12)
  make_fw_user "$FW_PW_USER" "$FW_PW_SUDOERS" "$state/fake" "$fw_pw" "" "$dir"
  chmod 0711 "$state"

  { netns_sshd_config "$ns_addr" "$ns_addr6" "$priv" "$state"; cat <<CFG; } >"$state/sshd_config"
PermitRootLogin no
PasswordAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
AllowUsers ${users[*]} $FW_USER $FW_PW_USER root
MaxAuthTries 20
Subsystem sftp /usr/lib/openssh/sftp-server
Match User $FW_USER,$FW_PW_USER
  SetEnv PATH=$state/fake:/usr/local/bin:/usr/bin:/bin
Match User root
  PermitRootLogin prohibit-password
  AuthorizedKeysFile $dir/root_keys/authorized_keys
CFG
  /usr/sbin/sshd -t -f "$state/sshd_config"
  ip netns exec "$NETNS" /usr/sbin/sshd -f "$state/sshd_config" -E "$state/sshd.log"
  netns_wait_sshd "$ns_addr" "$state/sshd.log"
  # The namespace starts with no rules and ufw off.
  ip netns exec "$NETNS" iptables -S >/dev/null
  cat <<ENV
export TV_FW_NETNS=$NETNS
export TV_FW_HOST=$ns_addr
export TV_FW_PORT=22
export TV_FW_PEER=$host_addr
export TV_FW_HOST6=$ns_addr6
export TV_FW_PEER6=$host_addr6
export TV_USER_FIREWALLD=$FW_USER
export TV_USER_FIREWALLD_PW=$FW_PW_USER
export TV_PASSWORD_FIREWALLD_PW=$fw_pw
export TV_FW_FAKE='$state/fake'
ENV
}

case "${1:-}" in
  start) names "$(cat "$2/tag" 2>/dev/null || true)"; start "${@:2}" ;;
  stop) stop "$2" ;;
  *) echo "usage: $0 start DIR USER... | stop DIR" >&2; exit 2 ;;
esac
