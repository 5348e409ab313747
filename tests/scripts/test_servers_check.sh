#!/usr/bin/env bash
# Checks the test servers that every SSH test relies on, with OpenSSH's own client.
set -u
fail=0
check() {  # description, command...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    fail=1
  fi
}

: "${TV_SSH_PORT:?test servers not started}"
known=$(mktemp)
askpass=$(mktemp)
trap 'rm -f "$known" "$askpass"' EXIT
chmod 0700 "$askpass"
OPTS=(-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile="$known"
      -o ConnectTimeout=5 -o IdentitiesOnly=yes -o IdentityAgent=none)

key_login() {  # port user key [ssh options...] -- command
  local port=$1 user=$2 key=$3
  shift 3
  timeout 15 ssh "${OPTS[@]}" -p "$port" -i "$TV_SSH_KEYS/$key" "$@"
}
as() {  # user command
  local user=$1
  shift
  key_login "$TV_SSH_PORT" "$user" id_ed25519 "$user@127.0.0.1" "$@"
}

for key in id_ed25519 id_rsa id_rsa_pem id_ecdsa; do
  check "key login with $key" key_login "$TV_SSH_PORT" "$TV_USER_NOPASSWD" "$key" \
    "$TV_USER_NOPASSWD@127.0.0.1" true
done
for key in id_ed25519_pass id_rsa_pass id_rsa_pem_pass id_ecdsa_pass; do
  check "$key is encrypted" bash -c "! ssh-keygen -y -P '' -f '$TV_SSH_KEYS/$key'"
  check "$key opens with the passphrase" ssh-keygen -y -P "$TV_SSH_KEY_PASSPHRASE" -f "$TV_SSH_KEYS/$key"
done
check "PEM form of the RSA key" grep -q "BEGIN RSA PRIVATE KEY" "$TV_SSH_KEYS/id_rsa_pem"

printf '#!/bin/sh\necho "%s"\n' "$TV_PASSWORD_SUDO" >"$askpass"
check "password login" env SSH_ASKPASS="$askpass" SSH_ASKPASS_REQUIRE=force \
  timeout 15 ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile="$known" \
  -o PubkeyAuthentication=no -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 \
  -p "$TV_SSH_PORT" "$TV_USER_SUDO@127.0.0.1" true
printf '#!/bin/sh\necho wrong\n' >"$askpass"
check "wrong password refused" bash -c "! env SSH_ASKPASS='$askpass' SSH_ASKPASS_REQUIRE=force \
  timeout 15 ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile='$known' \
  -o PubkeyAuthentication=no -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 \
  -p '$TV_SSH_PORT' '$TV_USER_SUDO@127.0.0.1' true"

check "sudo asks for a password" bash -c "$(declare -f key_login as); OPTS=(${OPTS[*]@Q}); \
  ! as '$TV_USER_SUDO' sudo -n true"
check "sudo with the password" bash -c "$(declare -f key_login as); OPTS=(${OPTS[*]@Q}); \
  echo '$TV_PASSWORD_SUDO' | as '$TV_USER_SUDO' sudo -S -p \"''\" id -u | grep -qx 0"
check "sudo without a password" bash -c "$(declare -f key_login as); OPTS=(${OPTS[*]@Q}); \
  as '$TV_USER_NOPASSWD' sudo -n id -u | grep -qx 0"
check "login shell is not POSIX" bash -c "$(declare -f key_login as); OPTS=(${OPTS[*]@Q}); \
  as '$TV_USER_CSH' 'echo \$shell' | grep -q csh"
check "sh -c works under that shell" bash -c "$(declare -f key_login as); OPTS=(${OPTS[*]@Q}); \
  as '$TV_USER_CSH' \"sh -c 'x=1; echo \\\$x'\" | grep -qx 1"

check "PermitTTY no refuses a terminal" bash -c "$(declare -f key_login); OPTS=(${OPTS[*]@Q}); \
  ! key_login '$TV_SSH_PORT_NOTTY' '$TV_USER_NOPASSWD' id_ed25519 -tt '$TV_USER_NOPASSWD@127.0.0.1' tty 2>&1 | grep -q /dev/pts"
check "a terminal on the plain port" bash -c "$(declare -f key_login); OPTS=(${OPTS[*]@Q}); \
  key_login '$TV_SSH_PORT' '$TV_USER_NOPASSWD' id_ed25519 -tt '$TV_USER_NOPASSWD@127.0.0.1' tty 2>&1 | grep -q /dev/pts"
check "AllowTcpForwarding no refuses forwarding" bash -c "$(declare -f key_login); OPTS=(${OPTS[*]@Q}); \
  ! key_login '$TV_SSH_PORT_NOFORWARD' '$TV_USER_NOPASSWD' id_ed25519 -W 127.0.0.1:$TV_SSH_PORT '$TV_USER_NOPASSWD@127.0.0.1' </dev/null | grep -q SSH-2.0"
check "forwarding on the plain port" bash -c "$(declare -f key_login); OPTS=(${OPTS[*]@Q}); \
  echo | key_login '$TV_SSH_PORT' '$TV_USER_NOPASSWD' id_ed25519 -W 127.0.0.1:$TV_SSH_PORT '$TV_USER_NOPASSWD@127.0.0.1' | grep -q SSH-2.0"
check "root logs in by key" bash -c "$(declare -f key_login as); OPTS=(${OPTS[*]@Q}); \
  as '$TV_USER_ROOT' id -u | grep -qx 0"
check "the apt repository offers tv-a 1.0 and 1.1" bash -c \
  "apt-cache madison tv-a | grep -q ' 1.0 ' && apt-cache madison tv-a | grep -q ' 1.1 '"
check "the log is at DEBUG3" grep -q "debug3" "$TV_SSH_LOG"
check "the keyring is on the session bus" dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets
# Under the test command (CI=true) the firewall namespace and the journal are
# needed; a partial run by hand may go without them, saying so.
need() {  # description, present
  if [ "$2" = yes ]; then return 0; fi
  if [ "${CI:-}" = true ]; then
    echo "FAILED: $1 (required when CI=true)"
    fail=1
  else
    echo "skipped: $1"
  fi
  return 1
}
journal=no
[ -S /run/systemd/journal/socket ] && pgrep -x systemd-journal >/dev/null && journal=yes
if need "journald for the log tests (scripts/test_journal.sh)" "$journal"; then
  check "systemd-cat reaches the journal" bash -c "tag=tvcheck\$\$; \
    echo hello | systemd-cat -t \$tag -p info && \
    timeout 10 sh -c \"until journalctl --no-pager -q -t \$tag -n 1 | grep -q hello; do sleep 0.1; done\""
fi
if need "the firewall namespace (TV_FW_HOST, scripts/test_firewall.sh)" \
  "$([ -n "${TV_FW_HOST:-}" ] && echo yes || echo no)"; then
  fw_as() {  # user command
    local user=$1
    shift
    key_login "$TV_FW_PORT" "$user" id_ed25519 "$user@$TV_FW_HOST" "$@"
  }
  check "the firewall namespace's sshd is on its own address" bash -c "$(declare -f key_login fw_as); \
    OPTS=(${OPTS[*]@Q}); TV_FW_PORT=$TV_FW_PORT TV_FW_HOST=$TV_FW_HOST; \
    fw_as '$TV_USER_ROOT' ip -4 -o addr show | grep -q ' $TV_FW_HOST/'"
  check "the namespace has its own ufw state" bash -c "$(declare -f key_login fw_as); \
    OPTS=(${OPTS[*]@Q}); TV_FW_PORT=$TV_FW_PORT TV_FW_HOST=$TV_FW_HOST; \
    fw_as '$TV_USER_ROOT' findmnt -n /etc/ufw | grep -q /etc/netns/$TV_FW_NETNS/ufw"
  # Any policy: the firewall tests turn ufw on and off in this namespace.
  check "iptables there reads without the legacy warning" bash -c "$(declare -f key_login fw_as); \
    OPTS=(${OPTS[*]@Q}); TV_FW_PORT=$TV_FW_PORT TV_FW_HOST=$TV_FW_HOST; \
    fw_as '$TV_USER_ROOT' iptables -S | grep -qxE -- '-P INPUT (ACCEPT|DROP)' && \
    ! fw_as '$TV_USER_ROOT' iptables -S | grep -q legacy"
fi

[ $fail -eq 0 ] && echo "all test-server checks passed"
exit $fail
