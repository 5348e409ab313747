#!/usr/bin/env bash
# Time from process start to the root window's first paint, with a language
# already chosen: median of repeated runs, offscreen and under Xvfb.
#   bench/startup_time.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-15}
bin=$build/src/app/tervana

cfg=$(mktemp -d)
trap 'rm -rf "$cfg"; [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT
mkdir -p "$cfg/tervana"
printf '{\n  "language": "en"\n}' >"$cfg/tervana/settings.json"

measure() {  # label, then env assignments
  local label=$1
  shift
  local times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    env -u DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME="$cfg" TERVANA_EXIT_AFTER_FIRST_PAINT=1 "$@" "$bin" \
      >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
  done
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  local median
  median=$(echo "$sorted" | sed -n "$(((runs + 1) / 2))p")
  echo "$label: median ${median} ms to first paint over $runs runs (min $(echo "$sorted" | head -1), max $(echo "$sorted" | tail -1))"
}

measure offscreen QT_QPA_PLATFORM=offscreen

if command -v Xvfb >/dev/null; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  sleep 0.5
  measure xvfb QT_QPA_PLATFORM=xcb DISPLAY="$display"
fi
