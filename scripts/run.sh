#!/usr/bin/env bash
# Installs what is missing, builds and starts the application as the user who
# asked for it: started through sudo, it builds and runs as that user, so the
# build files stay theirs and the settings and vault land in their home.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  # sudo drops the session's runtime folder, where its D-Bus (and so the
  # keyring) lives; give it back when the user has one.
  runtime=/run/user/$(id -u "$SUDO_USER")
  if [ -d "$runtime" ] && [ -z "${XDG_RUNTIME_DIR:-}" ]; then export XDG_RUNTIME_DIR=$runtime; fi
  exec runuser -u "$SUDO_USER" -- bash "$root/scripts/run.sh" "$@"
fi

# The application alone: the tests and benchmarks are built by scripts/test.sh.
bash "$root/scripts/build.sh" --target tervana
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop session (a server or a container): show it on a virtual screen.
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$root/build/src/app/tervana" "$@"
fi
exec "$root/build/src/app/tervana" "$@"
