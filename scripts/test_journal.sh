#!/usr/bin/env bash
# A system journal for the log tests: journald on its own (no systemd as
# PID 1) and /dev/log pointing at it, so that systemd-cat and logger reach it.
#
#   scripts/test_journal.sh start DIR   starts it, noting in DIR what it made
#   scripts/test_journal.sh stop DIR    stops and removes only what start made
#
# A journald that already runs is used as it is. One that a test run started
# serves every run that starts meanwhile, and stops with the last of them.
# Without journald the tests that need it skip; under the test command
# (CI=true) that fails the start instead.
set -euo pipefail

JOURNALD=/lib/systemd/systemd-journald
# What the runs share: who uses the journal they started, and how to undo it.
SHARED=/run/tervana-test-journal
# Beside it, not in it: the last stop removes the folder while holding this.
LOCK=/run/tervana-test-journal.lock
log() { echo "test_journal: $*" >&2; }

# The runs that still use it, each by its folder; runs whose folder is gone
# no longer count.
users_left() {
  local f n=0
  for f in "$SHARED"/users/*; do
    [ -e "$f" ] || continue
    if [ -d "$(cat "$f")" ]; then n=$((n + 1)); else rm -f "$f"; fi
  done
  echo "$n"
}

start() {
  local state=$1/journal
  install -d -m 0700 "$state"
  if [ ! -x "$JOURNALD" ]; then
    if [ "${CI:-}" = true ]; then
      log "no $JOURNALD: the log tests that need a journal cannot run (CI=true)"
      return 1
    fi
    log "no $JOURNALD; log tests that need a journal will skip"
    return 0
  fi
  exec 9>"$LOCK"
  flock -w 60 9
  install -d -m 0700 "$SHARED" "$SHARED/users"
  echo "$1" >"$SHARED/users/$(basename "$1")"
  if ! pgrep -x systemd-journal >/dev/null; then
    rm -f "$SHARED/journald.pid" "$SHARED"/made_run_*
    [ -e /run/log/journal ] || touch "$SHARED/made_run_log_journal"
    [ -e /run/systemd/journal ] || touch "$SHARED/made_run_systemd_journal"
    # Without the lock's descriptor, which would keep it locked while journald lives.
    "$JOURNALD" >"$state/journald.log" 2>&1 </dev/null 9>&- &
    echo $! >"$SHARED/journald.pid"
    local deadline=$((SECONDS + 5))
    until [ -S /run/systemd/journal/socket ] && [ -S /run/systemd/journal/dev-log ]; do
      if [ $SECONDS -ge $deadline ]; then
        log "journald did not open its sockets; see $state/journald.log"
        return 1
      fi
      sleep 0.05
    done
  fi
  if [ ! -e /dev/log ] && [ ! -L /dev/log ]; then
    ln -s /run/systemd/journal/dev-log /dev/log
    touch "$SHARED/made_dev_log"
  fi
}

stop() {
  local state=$1/journal
  [ -d "$state" ] || return 0
  rm -rf "$state"
  exec 9>"$LOCK"
  flock -w 60 9
  [ -d "$SHARED" ] || return 0
  rm -f "$SHARED/users/$(basename "$1")"
  [ "$(users_left)" = 0 ] || return 0
  if [ -f "$SHARED/made_dev_log" ] && [ "$(readlink /dev/log 2>/dev/null)" = /run/systemd/journal/dev-log ]; then
    rm -f /dev/log
  fi
  if [ -s "$SHARED/journald.pid" ]; then
    local pid
    pid=$(cat "$SHARED/journald.pid")
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd-journal ]; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 40); do
        [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = S ] || [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = R ] || break
        sleep 0.05
      done
      if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd-journal ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
    [ -f "$SHARED/made_run_log_journal" ] && rm -rf /run/log/journal
    [ -f "$SHARED/made_run_systemd_journal" ] && rm -rf /run/systemd/journal
  fi
  rm -rf "$SHARED"
}

case "${1:-}" in
  start) start "${2:?folder}" ;;
  stop) stop "${2:?folder}" ;;
  *) echo "usage: $0 start DIR | stop DIR" >&2; exit 2 ;;
esac
