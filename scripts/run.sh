#!/usr/bin/env bash
# Installs what building and running need (no servers: scripts/test.sh adds
# those), builds and starts the application as the user who asked for it:
# started through sudo, it builds and runs as that user, so the build files
# stay theirs and the settings and vault land in their home.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" run

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  # sudo drops the session's runtime folder, where its D-Bus (and so the
  # keyring) lives; give it back when the user has one.
  runtime=/run/user/$(id -u "$SUDO_USER")
  if [ -d "$runtime" ] && [ -z "${XDG_RUNTIME_DIR:-}" ]; then export XDG_RUNTIME_DIR=$runtime; fi
  exec runuser -u "$SUDO_USER" -- bash "$root/scripts/run.sh" "$@"
fi

# The application alone: the tests and benchmarks are built by scripts/test.sh.
# A first build leaves them out of the configuration, since their libraries
# are not installed for running.
options=()
if [ ! -f "$root/build/CMakeCache.txt" ]; then
  options=(-DTERVANA_BUILD_TESTS=OFF -DTERVANA_BUILD_BENCH=OFF)
fi
TV_SETUP=run bash "$root/scripts/build.sh" --target tervana "${options[@]}"
app=$root/build/src/app/tervana
as=()
if [ "$(id -u)" -eq 0 ]; then
  # Root with no user behind it (a fresh server or a container): the window
  # never runs as root, but as the unprivileged account "tervana", whose home
  # keeps the settings and vault. It gets its own copy of the program, since
  # root's checkout is usually out of its reach.
  home=/var/lib/tervana
  if ! id -u tervana >/dev/null 2>&1; then
    useradd --system --create-home --home-dir "$home" --shell /usr/sbin/nologin tervana
  fi
  install -d -m 0755 "$home/bin"
  install -m 0755 "$app" "$home/bin/tervana"
  app=$home/bin/tervana
  # Root's own folders and session bus stay root's.
  as=(runuser -u tervana -- env -u XDG_RUNTIME_DIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME
      -u XDG_CACHE_HOME -u DBUS_SESSION_BUS_ADDRESS HOME="$home")
  if [ -n "${DISPLAY:-}" ] && command -v xhost >/dev/null; then
    xhost +SI:localuser:tervana >/dev/null
  fi
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop session (a server or a container): show it on a virtual screen.
  exec "${as[@]}" xvfb-run -a -s "-screen 0 1600x1000x24" "$app" "$@"
fi
exec "${as[@]}" "$app" "$@"
