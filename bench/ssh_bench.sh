#!/usr/bin/env bash
# SFTP throughput of our client against OpenSSH's own sftp on the same loopback
# server and the same 256 MiB file (checked by hash), plus the exec round trip
# and the interactive latency during a download.
#   bench/ssh_bench.sh [BUILD_DIR] [SIZE_MIB]
# TV_BENCH_OPENSSH_CIPHER (say aes128-gcm@openssh.com) gives OpenSSH's sftp the
# cipher ours negotiates, for a comparison at equal encryption cost.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
size=${2:-256}
env_file=$(mktemp)
own_servers=
# Servers already started by the caller (their exports sourced) stay running.
if [ -z "${TV_SSH_PORT:-}" ]; then
  bash "$root/scripts/test_servers.sh" start >"$env_file"
  # shellcheck disable=SC1090
  source "$env_file"
  own_servers=1
fi
work=$(mktemp -d)
home=
cleanup() {
  rm -rf "$work" "$env_file" "${proxy_out:-}"
  [ -n "${proxy_pid:-}" ] && kill "$proxy_pid" 2>/dev/null
  [ -n "$home" ] && rm -f "$home"/bench.bin*
  [ -n "$own_servers" ] && bash "$root/scripts/test_servers.sh" stop "$TV_TEST_DIR"
  return 0
}
trap cleanup EXIT

user=$TV_USER_NOPASSWD
key=$TV_SSH_KEYS/id_ed25519
home=$TV_TEST_DIR/home/$user
head -c $((size * 1048576)) /dev/urandom >"$home/bench.bin"
chown "$user:" "$home/bench.bin"
want=$(sha256sum <"$home/bench.bin" | cut -d' ' -f1)

measure() {  # port label
  local port=$1 label=$2
  local sftp_opts=(-q -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
                   -o IdentitiesOnly=yes -i "$key" -P "$port")
  [ -n "${TV_BENCH_OPENSSH_CIPHER:-}" ] && sftp_opts+=(-c "$TV_BENCH_OPENSSH_CIPHER")
  local t0 t1
  rm -f "$work"/*.bin "$home"/bench.bin.*
  t0=$(date +%s%N)
  sftp "${sftp_opts[@]}" -b - "$user@127.0.0.1" <<<"get bench.bin $work/openssh-down.bin" >/dev/null
  t1=$(date +%s%N)
  local openssh_down openssh_up
  openssh_down=$(awk -v b=$((size * 1048576)) -v ns=$((t1 - t0)) 'BEGIN{printf "%.1f", b/1048576/(ns/1e9)}')
  t0=$(date +%s%N)
  sftp "${sftp_opts[@]}" -b - "$user@127.0.0.1" <<<"put $work/openssh-down.bin bench.bin.openssh-up" >/dev/null
  t1=$(date +%s%N)
  openssh_up=$(awk -v b=$((size * 1048576)) -v ns=$((t1 - t0)) 'BEGIN{printf "%.1f", b/1048576/(ns/1e9)}')
  echo "[$label] OpenSSH sftp download: $openssh_down MB/s, upload: $openssh_up MB/s"
  local out
  out=$("$build/bench/ssh_bench" 127.0.0.1 "$port" "$user" "$key" "$home/bench.bin" "$work")
  echo "$out" | grep -v '^SPEED' | sed "s/^/[$label] /"
  local f
  for f in "$work/ours-down.bin" "$home/bench.bin.ours-up" "$work/openssh-down.bin"; do
    [ "$(sha256sum <"$f" | cut -d' ' -f1)" = "$want" ] || { echo "hash mismatch: $f" >&2; exit 1; }
  done
  local ours_down ours_up
  ours_down=$(echo "$out" | sed -n 's/^ours download: \([0-9.]*\).*/\1/p')
  ours_up=$(echo "$out" | sed -n 's/^ours upload: \([0-9.]*\).*/\1/p')
  awk -v a="$ours_down" -v b="$openssh_down" -v c="$ours_up" -v d="$openssh_up" -v l="$label" \
    'BEGIN{printf "[%s] ratio ours/OpenSSH: download %.2f, upload %.2f\n", l, a/b, c/d}'
}

measure "$TV_SSH_PORT" loopback

# The same through a proxy that adds round-trip latency (no netem qdisc needed).
rtt=${TV_BENCH_RTT_MS:-50}
proxy_out=$(mktemp)
"$build/bench/delay_proxy" "$TV_SSH_PORT" "$rtt" >"$proxy_out" &
proxy_pid=$!
for _ in $(seq 50); do [ -s "$proxy_out" ] && break; sleep 0.1; done
measure "$(cat "$proxy_out")" "rtt ${rtt} ms"
