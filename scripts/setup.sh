#!/usr/bin/env bash
# Installs the Debian packages one use of this checkout needs:
#
#   setup.sh run    building the application and running it (scripts/run.sh)
#   setup.sh dev    that, and building the tests, benchmarks and fuzzer (scripts/build.sh)
#   setup.sh test   that, and the test servers the tests run against (scripts/test.sh):
#                   sshd, MariaDB, PostgreSQL, the Docker engine, ufw, journald...
#
# Only "test" installs servers, and only it changes the machine's locales.
# Does nothing when all of them are present; only the install runs as root.
# With --list first it prints the profile's apt packages, one a line, and
# installs nothing.
set -euo pipefail
# shellcheck source=scripts/as_root.sh
source "$(dirname "$0")/as_root.sh"

list=""
if [ "${1:-}" = --list ]; then
  list=1
  shift
fi
profile=${1:-run}
case $profile in
  run | dev | test) ;;
  *)
    echo "usage: $0 [--list] [run|dev|test]" >&2
    exit 2
    ;;
esac

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev
  libssh-dev libssl-dev libsqlite3-dev libpq-dev libmariadb-dev
  qtkeychain-qt6-dev libcurl4-openssl-dev nlohmann-json3-dev libicu-dev
  # run
  libqt6svg6 fonts-dejavu-core
  # Qt's own texts (dialog buttons) in Ukrainian and Russian
  qt6-translations-l10n
)
if [ "$profile" = run ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop session: run.sh shows the window on a virtual screen.
  PACKAGES+=(xvfb xauth)
fi
if [ "$profile" != run ]; then
  PACKAGES+=(
    # the tests, the benchmarks and the formatting check; the compiler cache
    libgtest-dev libgmock-dev libbenchmark-dev libvterm-dev clang-format ccache
    # the terminal fuzzer (libFuzzer)
    clang libclang-rt-dev
  )
fi
if [ "$profile" = test ]; then
  PACKAGES+=(
    # test servers and display
    python3 openssh-server openssh-sftp-server openssh-client sudo tcsh fish procps iproute2
    openssl busybox gnome-keyring dbus libsecret-1-0 xvfb xauth locales
    # the firewall tests (a network namespace of their own)
    ufw iptables
    mariadb-server postgresql
    # the local apt repository of the package tests
    dpkg-dev
    # the journal and MySQL/MariaDB logs of the log tests
    systemd
  )
fi

if [ -n "$list" ]; then
  printf '%s\n' "${PACKAGES[@]}"
  [ "$profile" = test ] && echo docker.io
  exit 0
fi

installed() {  # package
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: missing ${missing[*]}" >&2
  as_root "installing packages" env DEBIAN_FRONTEND=noninteractive sh -c \
    'apt-get update -q && apt-get install -y -q --no-install-recommends "$@"' sh "${missing[@]}"
fi

[ "$profile" = test ] || exit 0

# The Docker engine of the docker tests (dockerd, containerd, runc): installed
# without its service starting, under a policy-rc.d that refuses unless the
# machine already has one, which then stays as it is. busybox-static is only
# downloaded: the test image is made from it, and installing it would replace
# busybox.
if ! installed docker.io; then
  echo "setup: missing docker.io" >&2
  as_root "installing docker.io" env DEBIAN_FRONTEND=noninteractive sh -c '
    own=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      printf "#!/bin/sh\nexit 101\n" >/usr/sbin/policy-rc.d && chmod 0755 /usr/sbin/policy-rc.d
      own=1
    fi
    apt-get update -q && apt-get install -y -q --no-install-recommends docker.io
    rc=$?
    [ -n "$own" ] && rm -f /usr/sbin/policy-rc.d
    exit $rc'
fi
if ! ls /var/cache/apt/archives/busybox-static_*.deb /var/cache/tervana/busybox-static_*.deb \
     >/dev/null 2>&1; then
  as_root "downloading busybox-static" sh -c \
    'install -d -m 0755 /var/cache/tervana && cd /var/cache/tervana &&
     timeout 120 apt-get download -q busybox-static'
fi

# firewalld and what it needs, only downloaded: the firewall tests unpack and
# run it inside a network namespace of their own. Installed, it would start
# and firewall this machine.
if ! ls /var/cache/tervana/firewalld/firewalld_*.deb >/dev/null 2>&1; then
  as_root "downloading firewalld" sh -c \
    'install -d -m 0755 /var/cache/tervana/firewalld && cd /var/cache/tervana/firewalld &&
     pkgs=$(apt-get -s install firewalld | awk "/^Inst /{print \$2}") &&
     timeout 120 apt-get download -q $pkgs'
fi

# Ukrainian and Russian locales, for the locale-independence tests.
if command -v locale >/dev/null && ! locale -a 2>/dev/null | grep -qi '^uk_UA.utf8$'; then
  as_root "generating locales" sh -c "sed -i -E \
    's/^# *(uk_UA.UTF-8 UTF-8|ru_RU.UTF-8 UTF-8|en_US.UTF-8 UTF-8)/\\1/' /etc/locale.gen &&
    locale-gen >/dev/null"
fi
