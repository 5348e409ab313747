#!/usr/bin/env bash
# Installs what is missing, builds and starts the application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No desktop session (a server or a container): show it on a virtual screen.
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$root/build/src/tervana" "$@"
fi
exec "$root/build/src/tervana" "$@"
