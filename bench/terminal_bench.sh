#!/usr/bin/env bash
# The terminal section against a loopback sshd: a 10 MiB cat (largest
# event-loop gap, time to the last line, ratio to a bare channel) and the key
# echo, idle and during SFTP downloads on the same session.
#   bench/terminal_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
work=$(mktemp -d)
home=
own_servers=
cleanup() {
  rm -rf "$work"
  [ -n "$home" ] && rm -f "$home/bench.txt" "$home/bench.bin"
  [ -n "$own_servers" ] && bash "$root/scripts/test_servers.sh" stop "$TV_TEST_DIR"
  return 0
}
trap cleanup EXIT
# Servers already started by the caller (their exports sourced) stay running.
if [ -z "${TV_SSH_PORT:-}" ]; then
  bash "$root/scripts/test_servers.sh" start >"$work/env"
  # shellcheck disable=SC1091
  source "$work/env"
  own_servers=1
fi

user=$TV_USER_NOPASSWD
home=$TV_TEST_DIR/home/$user
# 10 MiB of 80-column log lines, then the end mark.
awk -v size=$((10 * 1048576)) 'BEGIN {
  line = " GET /api/v1/items?page=42 200 0.004s upstream=10.0.0.7:8080 ok";
  for (n = 1; bytes < size - 12; n++) { s = sprintf("%08d %s", n, line); print s; bytes += length(s) + 1 }
  print "END-OF-TEXT" }' >"$home/bench.txt"
head -c $((256 * 1048576)) /dev/urandom >"$home/bench.bin"
chown "$user:" "$home/bench.txt" "$home/bench.bin"
echo "text file: $(stat -c %s "$home/bench.txt") bytes"
"$build/bench/bench_terminal_screen" 127.0.0.1 "$TV_SSH_PORT" "$user" "$TV_SSH_KEYS/id_ed25519" \
  "$home/bench.txt" "$home/bench.bin" "$work" "$runs"
