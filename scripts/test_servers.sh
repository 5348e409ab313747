#!/usr/bin/env bash
# Real test servers on loopback, in a private temporary folder.
#
#   eval "$(scripts/test_servers.sh start)"   starts them and prints the exports
#   scripts/test_servers.sh stop [DIR]         stops them and removes everything
#
# Started: one OpenSSH sshd (run as root, for password logins) listening on four
# ports: TV_SSH_PORT (plain), TV_SSH_PORT_MAXSESSIONS2, TV_SSH_PORT_NOFORWARD and
# TV_SSH_PORT_NOTTY (the variants); test users with generated passwords and keys;
# a private D-Bus session with an unlocked gnome-keyring (Secret Service);
# root logins by key (the key list kept in the test folder); a local apt
# repository of test packages (tv-a 1.0 and 1.1 needing tv-b, tv-slow whose
# install waits, tv-fan-01 to tv-fan-22 needing tv-fan-base), listed in
# $APT_LIST while the servers run.
#
# start runs as root; the tests run as TV_TEST_OWNER (default: the user sudo was
# called by, else root), so the client keys, the sshd log, the host public keys
# and the keyring session belong to or are readable by that user.
set -euo pipefail

# TV_TEST_TAG (a few letters) names a second set of users, so that two runs can
# share the machine; stop reads it back from the folder.
tag_users() {
  local t=${1:-}
  USER_SUDO=tvtest${t}_sudo USER_NOPW=tvtest${t}_nopw USER_CSH=tvtest${t}_csh
  USER_FISH=tvtest${t}_fish
  USERS=("$USER_SUDO" "$USER_NOPW" "$USER_CSH" "$USER_FISH")
  SUDOERS=/etc/sudoers.d/tervana-test$t
  APT_LIST=/etc/apt/sources.list.d/tervana-test$t.list
}
tag_users "${TV_TEST_TAG:-}"

log() { echo "test_servers: $*" >&2; }

port_free() { [ -z "$(ss -Htln "sport = :$1" 2>/dev/null)" ]; }

pick_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    if port_free "$p" && [[ " ${TAKEN:-} " != *" $p "* ]]; then
      TAKEN="${TAKEN:-} $p"
      echo "$p"
      return 0
    fi
  done
  return 1
}

wait_port() {  # port, seconds
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

remove_user() {
  if id "$1" >/dev/null 2>&1; then
    pkill -KILL -u "$1" 2>/dev/null || true
    userdel -f -r "$1" >/dev/null 2>&1 || userdel -f "$1" >/dev/null 2>&1 || true
  fi
}

remove_users() {
  for u in "${USERS[@]}"; do remove_user "$u"; done
  rm -f "$SUDOERS"
}

stop() {
  local dir="${1:-${TV_TEST_DIR:-}}"
  if [ -n "$dir" ] && [ -f "$dir/tag" ]; then tag_users "$(cat "$dir/tag")"; fi
  if [ -n "$dir" ] && [ -d "$dir" ]; then
    for pidfile in "$dir"/private/sshd.pid "$dir"/private/keyring.pid "$dir"/private/dbus.pid; do
      if [ -s "$pidfile" ]; then kill "$(cat "$pidfile")" 2>/dev/null || true; fi
    done
    sleep 0.1
    for pidfile in "$dir"/private/sshd.pid "$dir"/private/keyring.pid "$dir"/private/dbus.pid; do
      if [ -s "$pidfile" ]; then kill -KILL "$(cat "$pidfile")" 2>/dev/null || true; fi
    done
  fi
  if [ -n "$dir" ] && [ -d "$dir" ]; then stop_firewall "$dir"; fi
  if [ -n "$dir" ] && [ -d "$dir" ]; then bash "$(dirname "${BASH_SOURCE[0]}")/test_databases.sh" stop "$dir" || true; fi
  if [ -n "$dir" ] && [ -d "$dir/apt" ]; then remove_apt_fanout; fi
  if [ -n "$dir" ] && [ -d "$dir/apt" ]; then remove_apt_repo "$dir"; fi
  if [ -n "$dir" ] && [ -d "$dir/docker" ]; then stop_docker "$dir"; fi
  remove_users
  if [ -n "$dir" ] && [ -d "$dir" ]; then bash "$(dirname "${BASH_SOURCE[0]}")/test_journal.sh" stop "$dir" || true; fi
  if [ -n "$dir" ] && [ -d "$dir" ]; then rm -rf "$dir"; fi
}

TEST_PACKAGES=(tv-a tv-b tv-slow tv-big)

# One package built with dpkg-deb: name, version, depends, preinst body.
build_deb() {
  local out=$1 name=$2 version=$3 depends=$4 preinst=$5
  local root
  root=$(mktemp -d)
  install -d "$root/DEBIAN" "$root/usr/share/doc/$name"
  {
    echo "Package: $name"
    echo "Version: $version"
    echo "Architecture: all"
    echo "Maintainer: Tervana tests <tests@localhost>"
    echo "Installed-Size: 2"
    [ -n "$depends" ] && echo "Depends: $depends"
    echo "Description: Tervana test package $name"
  } >"$root/DEBIAN/control"
  if [ -n "$preinst" ]; then
    printf '#!/bin/sh\n%s\n' "$preinst" >"$root/DEBIAN/preinst"
    chmod 0755 "$root/DEBIAN/preinst"
  fi
  echo "$name $version" >"$root/usr/share/doc/$name/version"
  dpkg-deb --root-owner-group -Zgzip -b "$root" "$out/${name}_${version}_all.deb" >/dev/null
  rm -rf "$root"
}

make_apt_repo() {
  local dir=$1 repo=$1/apt
  install -d -m 0755 "$repo"
  build_deb "$repo" tv-b 1.0 "" ""
  build_deb "$repo" tv-a 1.0 "tv-b" ""
  build_deb "$repo" tv-a 1.1 "tv-b" ""
  # Long enough to stop it half-way, bounded so a failed stop still ends;
  # quick while $repo/quick exists, for the tests that install it again.
  build_deb "$repo" tv-slow 1.0 "" "echo \"tv-slow: preparing\"; [ -e '$repo/quick' ] || sleep 91"
  # One 20 MB line with no newline until its end.
  build_deb "$repo" tv-big 1.0 "" 'yes x | head -c 20000000 | tr -d "\n"; echo'
  (cd "$repo" && dpkg-scanpackages -m . /dev/null >Packages 2>/dev/null)
  chmod 0644 "$repo"/*
  echo "deb [trusted=yes] file:$repo ./" >"$APT_LIST"
  # Only this list: the machine's own lists stay as they are.
  timeout 120 apt-get update -qq -o Dir::Etc::sourcelist="$APT_LIST" \
    -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 >/dev/null
}

remove_apt_repo() {
  local dir=$1
  rm -f "$APT_LIST"
  local installed=()
  for p in "${TEST_PACKAGES[@]}"; do
    if dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^[a-z][^n]'; then
      installed+=("$p")
    fi
  done
  if [ ${#installed[@]} -gt 0 ]; then
    timeout 60 dpkg --configure -a >/dev/null 2>&1 || true
    timeout 60 dpkg --purge --force-remove-reinstreq "${installed[@]}" >/dev/null 2>&1 || true
  fi
  # apt names the list of file:/tmp/x/apt "_tmp_x_apt_._Packages".
  rm -f /var/lib/apt/lists/"$(echo "$dir/apt" | tr / _)"_* 2>/dev/null || true
}

start_sshd() {
  local dir=$1 priv=$1/private
  mkdir -p /run/sshd
  install -d -m 0755 "$dir/host_keys"
  for t in ed25519 rsa ecdsa; do
    ssh-keygen -q -t "$t" -N '' -f "$priv/host_$t" -C "tervana-test-host"
    mv "$priv/host_$t.pub" "$dir/host_keys/"
  done
  # sshd (root) appends to a log that the tests read.
  install -m 0600 -o "$OWNER" /dev/null "$dir/sshd.log"
  local attempt
  for attempt in 1 2 3 4 5; do
    TAKEN=""
    SSH_PORT=$(pick_port)
    SSH_PORT_MAX2=$(pick_port)
    SSH_PORT_NOFWD=$(pick_port)
    SSH_PORT_NOTTY=$(pick_port)
    cat >"$priv/sshd_config" <<CFG
ListenAddress 127.0.0.1
Port $SSH_PORT
Port $SSH_PORT_MAX2
Port $SSH_PORT_NOFWD
Port $SSH_PORT_NOTTY
HostKey $priv/host_ed25519
HostKey $priv/host_rsa
HostKey $priv/host_ecdsa
PidFile $priv/sshd.pid
LogLevel DEBUG3
UsePAM no
StrictModes no
PermitRootLogin no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
AllowUsers ${USERS[*]} root tvt_*
MaxStartups 100:30:200
MaxAuthTries 20
PrintMotd no
Subsystem sftp /usr/lib/openssh/sftp-server -l VERBOSE
Match LocalPort $SSH_PORT_MAX2
  MaxSessions 2
Match LocalPort $SSH_PORT_NOFWD
  AllowTcpForwarding no
Match LocalPort $SSH_PORT_NOTTY
  PermitTTY no
Match User root
  PermitRootLogin prohibit-password
  AuthorizedKeysFile $dir/root_keys/authorized_keys
  # Bash reads ~/.bashrc for a command sent over SSH only as a top-level
  # shell: root's own, with the machine's interactive tools in it (one that
  # rehashes its shims on every shell under a lock, one shell at a time),
  # stays out of the tests' many root commands.
  SetEnv SHLVL=1
${DOCKER_SSHD_CONFIG:-}
CFG
    /usr/sbin/sshd -t -f "$priv/sshd_config"
    if /usr/sbin/sshd -f "$priv/sshd_config" -E "$dir/sshd.log" && wait_port "$SSH_PORT" 5 &&
       wait_port "$SSH_PORT_NOTTY" 2; then
      return 0
    fi
    [ -s "$priv/sshd.pid" ] && kill "$(cat "$priv/sshd.pid")" 2>/dev/null || true
    log "sshd did not start (attempt $attempt), trying other ports"
  done
  log "sshd failed to start; see $dir/sshd.log"
  return 1
}

make_client_keys() {
  local keys=$1/keys
  mkdir -p "$keys"
  KEY_PASSPHRASE=$(openssl rand -hex 8)
  ssh-keygen -q -t ed25519 -N '' -f "$keys/id_ed25519"
  ssh-keygen -q -t ed25519 -N "$KEY_PASSPHRASE" -f "$keys/id_ed25519_pass"
  ssh-keygen -q -t rsa -b 3072 -N '' -f "$keys/id_rsa"
  ssh-keygen -q -t rsa -b 3072 -N "$KEY_PASSPHRASE" -f "$keys/id_rsa_pass"
  ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$keys/id_rsa_pem"
  ssh-keygen -q -t rsa -b 2048 -m PEM -N "$KEY_PASSPHRASE" -f "$keys/id_rsa_pem_pass"
  ssh-keygen -q -t ecdsa -b 256 -N '' -f "$keys/id_ecdsa"
  ssh-keygen -q -t ecdsa -b 256 -N "$KEY_PASSPHRASE" -f "$keys/id_ecdsa_pass"
  chmod 0600 "$keys"/id_*
  cat "$keys"/*.pub >"$keys/authorized_keys"
  chown -R "$OWNER" "$keys"
}

# A test user with a generated password (kept in the private folder) and the
# client keys: folder, name, login shell.
add_user() {
  local dir=$1 u=$2
  useradd -m -d "$dir/home/$u" -s "$3" "$u"
  local pw
  pw=$(openssl rand -hex 12)
  echo "$u:$pw" | chpasswd
  echo "$pw" >"$dir/private/password_$u"
  install -d -m 0700 -o "$u" -g "$u" "$dir/home/$u/.ssh"
  install -m 0600 -o "$u" -g "$u" "$dir/keys/authorized_keys" "$dir/home/$u/.ssh/authorized_keys"
}

# The Apps removal preview: tv-fan-base and 22 packages that need it, so one
# removal takes 25 packages with it. Built into the same repository before
# make_apt_repo indexes it; stop purges whatever of them is installed.
FANOUT_PACKAGES=(tv-fan-base)
for i in $(seq -w 1 22); do FANOUT_PACKAGES+=("tv-fan-$i"); done

make_apt_fanout() {
  local repo=$1/apt
  install -d -m 0755 "$repo"
  build_deb "$repo" tv-fan-base 1.0 "" ""
  local p
  for p in "${FANOUT_PACKAGES[@]:1}"; do build_deb "$repo" "$p" 1.0 "tv-fan-base" ""; done
}

remove_apt_fanout() {
  local installed=() p
  for p in "${FANOUT_PACKAGES[@]}"; do
    if dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^[a-z][^n]'; then
      installed+=("$p")
    fi
  done
  if [ ${#installed[@]} -gt 0 ]; then
    timeout 60 dpkg --purge --force-remove-reinstreq "${installed[@]}" >/dev/null 2>&1 || true
  fi
}

make_users() {
  local dir=$1
  remove_users
  local csh_shell fish_shell
  csh_shell=$(command -v tcsh)
  fish_shell=$(command -v fish)
  local u shell
  for u in "${USERS[@]}"; do
    shell=/bin/sh
    [ "$u" = "$USER_CSH" ] && shell=$csh_shell
    [ "$u" = "$USER_FISH" ] && shell=$fish_shell
    add_user "$dir" "$u" "$shell"
  done
  # The sudo user needs its password for everything but cat (the last match
  # wins), so one session meets both kinds of rule, and cat shows what it was
  # given on its input.
  cat >"$SUDOERS" <<SUDO
Defaults:$USER_SUDO !lecture, timestamp_timeout=0
$USER_SUDO ALL=(ALL:ALL) ALL
$USER_SUDO ALL=(ALL:ALL) NOPASSWD: /usr/bin/cat
$USER_NOPW ALL=(ALL:ALL) NOPASSWD: ALL
$USER_FISH ALL=(ALL:ALL) NOPASSWD: ALL
SUDO
  chmod 0440 "$SUDOERS"
}

# --- Docker --------------------------------------------------------------------
# A private root dockerd (Debian's docker.io) with its own data root, exec root
# and socket, and an image made from busybox-static (no registry is reachable).
# The test users reach it through DOCKER_HOST, set per user by the sshd, and
# the socket's docker group:
#   tvtest<tag>_dock   in the group                      -> usable
#   tvtest<tag>_dsudo  outside it, passwordless sudo     -> usable through sudo
#   USER_SUDO          outside it, sudo asks             -> no permission
#   USER_CSH           a socket no daemon listens on     -> no daemon
#   tvtest<tag>_dnone  a PATH without the docker client  -> not installed
# This block's users run Debian's /usr/bin/docker, never a second client that
# the machine may carry in /usr/local/bin.
docker_names() {
  local t=${1:-}
  DOCKER_USER_OK=tvtest${t}_dock DOCKER_USER_SUDO=tvtest${t}_dsudo
  DOCKER_USER_NONE=tvtest${t}_dnone
  DOCKER_USERS=("$DOCKER_USER_OK" "$DOCKER_USER_SUDO" "$DOCKER_USER_NONE")
  DOCKER_SUDOERS=/etc/sudoers.d/tervana-test$t-docker
  DOCKER_IMAGE=tv/busybox:1
}

docker_busybox_deb() {
  local deb
  for deb in /var/cache/apt/archives/busybox-static_*.deb /var/cache/tervana/busybox-static_*.deb; do
    if [ -f "$deb" ]; then echo "$deb"; return 0; fi
  done
  # Downloaded, not installed: the package would replace busybox.
  install -d -m 0755 /var/cache/tervana
  (cd /var/cache/tervana && timeout 120 apt-get download -q busybox-static >/dev/null 2>&1) || true
  for deb in /var/cache/tervana/busybox-static_*.deb; do
    if [ -f "$deb" ]; then echo "$deb"; return 0; fi
  done
  log "busybox-static could not be downloaded"
  return 1
}

start_docker() {
  local dir=$1 d=$1/docker
  docker_names "$(cat "$dir/tag")"
  if [ ! -x /usr/sbin/dockerd ] || [ ! -x /usr/bin/docker ]; then
    log "docker.io is not installed (scripts/setup.sh test installs it)"
    return 1
  fi
  getent group docker >/dev/null || groupadd -r docker
  install -d -m 0755 "$d" "$d/data" "$d/exec" "$d/nobin"
  DOCKER_SOCK=$d/docker.sock
  setsid /usr/sbin/dockerd --data-root "$d/data" --exec-root "$d/exec" \
    -H "unix://$DOCKER_SOCK" --pidfile "$d/dockerd.pid" --group docker \
    --iptables=false --ip6tables=false --bridge=none --shutdown-timeout 2 \
    >"$d/dockerd.log" 2>&1 &
  local deadline=$((SECONDS + 30))
  until /usr/bin/docker -H "unix://$DOCKER_SOCK" version >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then log "dockerd did not answer; see $d/dockerd.log"; return 1; fi
    sleep 0.1
  done
  local deb root=$d/image
  deb=$(docker_busybox_deb)
  dpkg-deb -x "$deb" "$d/pkg"
  install -d "$root/bin" "$root/tmp"
  cp "$d/pkg/bin/busybox" "$root/bin/busybox"
  local name
  for name in $("$root/bin/busybox" --list); do
    [ "$name" = busybox ] || ln -sf busybox "$root/bin/$name"
  done
  tar -C "$root" -c . | timeout 60 /usr/bin/docker -H "unix://$DOCKER_SOCK" import - "$DOCKER_IMAGE" >/dev/null
  rm -rf "$d/pkg" "$root"

  local u
  for u in "${DOCKER_USERS[@]}"; do
    remove_user "$u"
    add_user "$dir" "$u" /bin/sh
  done
  usermod -aG docker "$DOCKER_USER_OK"
  # What the login without the client still needs: sh itself, sudo, cat, and
  # base64 for the commands that travel as Base64.
  for name in sh sudo cat base64; do ln -s "$(command -v "$name")" "$d/nobin/$name"; done
  cat >"$DOCKER_SUDOERS" <<SUDO
Defaults:$DOCKER_USER_SUDO env_keep += "DOCKER_HOST", secure_path="/usr/sbin:/usr/bin:/sbin:/bin"
Defaults:$USER_SUDO env_keep += "DOCKER_HOST"
$DOCKER_USER_SUDO ALL=(ALL:ALL) NOPASSWD: ALL
SUDO
  chmod 0440 "$DOCKER_SUDOERS"
  USERS+=("${DOCKER_USERS[@]}")
  DOCKER_SSHD_CONFIG="Match User $DOCKER_USER_OK,$DOCKER_USER_SUDO
  SetEnv DOCKER_HOST=unix://$DOCKER_SOCK PATH=/usr/bin:/bin
Match User $USER_SUDO
  SetEnv DOCKER_HOST=unix://$DOCKER_SOCK
Match User $USER_CSH
  SetEnv DOCKER_HOST=unix://$d/stopped.sock
Match User $DOCKER_USER_NONE
  SetEnv PATH=$d/nobin:/usr/sbin:/sbin"
}

docker_env() {
  local dir=$1
  cat <<ENV
export TV_DOCKER_HOST='unix://$DOCKER_SOCK'
export TV_DOCKER_IMAGE='$DOCKER_IMAGE'
export TV_DOCKER_USER=$DOCKER_USER_OK
export TV_DOCKER_USER_SUDO=$DOCKER_USER_SUDO
export TV_DOCKER_USER_NONE=$DOCKER_USER_NONE
export TV_PASSWORD_DOCKER='$(cat "$dir/private/password_$DOCKER_USER_OK")'
export TV_PASSWORD_DOCKER_SUDO='$(cat "$dir/private/password_$DOCKER_USER_SUDO")'
export TV_PASSWORD_DOCKER_NONE='$(cat "$dir/private/password_$DOCKER_USER_NONE")'
ENV
}

stop_docker() {
  local dir=$1 d=$1/docker
  docker_names "$(cat "$dir/tag" 2>/dev/null)"
  if [ -s "$d/dockerd.pid" ]; then
    local pid ids
    pid=$(cat "$d/dockerd.pid")
    # Killed first: a container's init that ignores SIGTERM holds a stop for 10 s.
    ids=$(timeout 20 /usr/bin/docker -H "unix://$d/docker.sock" ps -aq 2>/dev/null || true)
    if [ -n "$ids" ]; then
      # shellcheck disable=SC2086
      timeout 30 /usr/bin/docker -H "unix://$d/docker.sock" rm -f $ids >/dev/null 2>&1 || true
    fi
    kill "$pid" 2>/dev/null || true
    local deadline=$((SECONDS + 20))
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  local pidfile
  for pidfile in "$d"/exec/containerd/containerd.pid; do
    if [ -s "$pidfile" ]; then kill -KILL "$(cat "$pidfile")" 2>/dev/null || true; fi
  done
  if [ -d "$d" ]; then
    awk -v p="$d/" 'index($2, p) == 1 {print $2}' /proc/mounts | sort -r |
      while read -r m; do umount -l "$m" 2>/dev/null || true; done
  fi
  local u
  for u in "${DOCKER_USERS[@]}"; do remove_user "$u"; done
  rm -f "$DOCKER_SUDOERS"
}
# --- end of Docker -------------------------------------------------------------

start_keyring() {
  local dir=$1 priv=$1/private
  local runtime=$dir/runtime
  install -d -m 0700 -o "$OWNER" "$runtime" "$dir/keyring-data"
  "${AS_OWNER[@]}" dbus-daemon --session --fork --address="unix:path=$runtime/bus" --print-pid=1 \
    >"$priv/dbus.pid"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
  export XDG_RUNTIME_DIR=$runtime XDG_DATA_HOME=$dir/keyring-data
  KEYRING_PASSWORD=$(openssl rand -hex 8)
  printf '%s' "$KEYRING_PASSWORD" >"$priv/keyring_password"
  "${AS_OWNER[@]}" gnome-keyring-daemon --foreground --unlock --components=secrets \
    <"$priv/keyring_password" >"$dir/keyring.log" 2>&1 &
  echo $! >"$priv/keyring.pid"
  local deadline=$((SECONDS + 10))
  while [ $SECONDS -lt $deadline ]; do
    if "${AS_OWNER[@]}" dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
       grep -q 'boolean true'; then
      return 0
    fi
    sleep 0.05
  done
  log "gnome-keyring did not appear on the bus; see $dir/keyring.log"
  return 1
}

# The firewall tests' network namespaces, each with its own sshd: ufw and
# iptables (scripts/test_firewall.sh) and a live firewalld
# (scripts/test_firewalld.sh); their exports go to $dir/firewall.env.
start_firewall() {
  local dir=$1
  bash "$(dirname "${BASH_SOURCE[0]}")/test_firewall.sh" start "$dir" "${USERS[@]}" >"$dir/firewall.env"
  bash "$(dirname "${BASH_SOURCE[0]}")/test_firewalld.sh" start "$dir" >>"$dir/firewall.env"
}
stop_firewall() {
  bash "$(dirname "${BASH_SOURCE[0]}")/test_firewall.sh" stop "$1" || true
  bash "$(dirname "${BASH_SOURCE[0]}")/test_firewalld.sh" stop "$1" || true
}

start() {
  if [ "$(id -u)" -ne 0 ]; then
    log "must run as root (sshd password logins and test users need it)"
    exit 1
  fi
  OWNER=${TV_TEST_OWNER:-${SUDO_USER:-root}}
  local gid
  if ! gid=$(id -g "$OWNER" 2>/dev/null); then
    log "no such user: $OWNER (TV_TEST_OWNER)"
    exit 1
  fi
  # Runs a command as the owner in the same process, so the pid files stay right.
  AS_OWNER=()
  if [ "$OWNER" != root ]; then
    AS_OWNER=(setpriv --reuid="$OWNER" --regid="$gid" --init-groups
              env HOME="$(getent passwd "$OWNER" | cut -d: -f6)" USER="$OWNER" LOGNAME="$OWNER")
  fi
  local dir
  dir=$(mktemp -d /tmp/tervana-test.XXXXXX)
  chmod 0711 "$dir"
  install -d -m 0700 "$dir/private"
  install -d -m 0755 "$dir/home"
  printf '%s' "${TV_TEST_TAG:-}" >"$dir/tag"
  # Whatever fails on the way (also inside a function) takes down what started.
  trap 'stop "$dir"' EXIT
  make_client_keys "$dir"
  make_users "$dir"
  install -d -m 0700 "$dir/root_keys"
  install -m 0600 "$dir/keys/authorized_keys" "$dir/root_keys/authorized_keys"
  make_apt_fanout "$dir"
  make_apt_repo "$dir"
  start_docker "$dir"
  start_sshd "$dir"
  start_keyring "$dir"
  start_firewall "$dir"
  bash "$(dirname "${BASH_SOURCE[0]}")/test_databases.sh" start "$dir"
  bash "$(dirname "${BASH_SOURCE[0]}")/test_journal.sh" start "$dir"
  trap - EXIT
  cat <<ENV
export TV_TEST_DIR='$dir'
export TV_SSH_HOST=127.0.0.1
export TV_SSH_PORT=$SSH_PORT
export TV_SSH_PORT_MAXSESSIONS2=$SSH_PORT_MAX2
export TV_SSH_PORT_NOFORWARD=$SSH_PORT_NOFWD
export TV_SSH_PORT_NOTTY=$SSH_PORT_NOTTY
export TV_SSH_LOG='$dir/sshd.log'
export TV_SSH_HOST_KEYS='$dir/host_keys'
export TV_SSH_KEYS='$dir/keys'
export TV_SSH_KEY_PASSPHRASE='$KEY_PASSPHRASE'
export TV_USER_SUDO=$USER_SUDO
export TV_USER_NOPASSWD=$USER_NOPW
export TV_USER_CSH=$USER_CSH
export TV_USER_FISH=$USER_FISH
export TV_USER_ROOT=root
export TV_APT_REPO='$dir/apt'
export TV_PASSWORD_SUDO='$(cat "$dir/private/password_$USER_SUDO")'
export TV_PASSWORD_NOPASSWD='$(cat "$dir/private/password_$USER_NOPW")'
export TV_PASSWORD_CSH='$(cat "$dir/private/password_$USER_CSH")'
export TV_PASSWORD_FISH='$(cat "$dir/private/password_$USER_FISH")'
export DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS'
export XDG_RUNTIME_DIR='$XDG_RUNTIME_DIR'
export TV_KEYRING_PASSWORD='$KEYRING_PASSWORD'
ENV
  docker_env "$dir"
  cat "$dir/firewall.env"
}

case "${1:-}" in
  start) start ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: $0 start | stop [DIR]" >&2; exit 2 ;;
esac
