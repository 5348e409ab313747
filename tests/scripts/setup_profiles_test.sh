#!/usr/bin/env bash
# The package sets of scripts/setup.sh: running installs no server, no
# service and nothing only the tests use; the tests' set holds all of it.
set -u
setup=$(cd "$(dirname "$0")" && pwd)/../../scripts/setup.sh
fail=0
servers=(openssh-server mariadb-server postgresql docker.io ufw iptables systemd gnome-keyring
         dbus dpkg-dev tcsh fish sudo locales libgtest-dev libbenchmark-dev libvterm-dev clang)
needed=(g++ cmake qt6-base-dev libssh-dev libssl-dev libsqlite3-dev libpq-dev libmariadb-dev
        qtkeychain-qt6-dev libcurl4-openssl-dev nlohmann-json3-dev libicu-dev fonts-dejavu-core
        qt6-translations-l10n)

listed() {  # display profile
  env -u WAYLAND_DISPLAY DISPLAY="$1" bash "$setup" --list "$2"
}
has() {  # list package
  grep -qx -- "$2" <<<"$1"
}
expect() {  # what condition
  if [ "$2" = yes ]; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi
}

run=$(listed :0 run)
bare=$(listed "" run)
tests=$(listed "" test)
for p in "${servers[@]}"; do
  expect "run leaves out $p" "$(has "$run$bare" "$p" && echo no || echo yes)"
  expect "test installs $p" "$(has "$tests" "$p" && echo yes || echo no)"
done
for p in "${needed[@]}"; do
  expect "run installs $p" "$(has "$run" "$p" && echo yes || echo no)"
done
expect "no Xvfb on a desktop" "$(has "$run" xvfb && echo no || echo yes)"
expect "Xvfb without a display" "$(has "$bare" xvfb && echo yes || echo no)"
expect "an unknown profile is refused" "$(bash "$setup" --list server >/dev/null 2>&1 && echo no || echo yes)"
exit "$fail"
