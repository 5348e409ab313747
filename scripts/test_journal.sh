#!/usr/bin/env bash
# A system journal for the log tests: journald on its own (no systemd as
# PID 1) and /dev/log pointing at it, so that systemd-cat and logger reach it.
#
#   scripts/test_journal.sh start DIR   starts it, noting in DIR what it made
#   scripts/test_journal.sh stop DIR    stops and removes only what start made
#
# A journald that already runs (another test run's) is used as it is. Without
# journald the tests that need it skip; under the test command (CI=true) that
# fails the start instead.
set -euo pipefail

JOURNALD=/lib/systemd/systemd-journald
log() { echo "test_journal: $*" >&2; }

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
  if ! pgrep -x systemd-journal >/dev/null; then
    [ -e /run/log/journal ] || touch "$state/made_run_log_journal"
    [ -e /run/systemd/journal ] || touch "$state/made_run_systemd_journal"
    "$JOURNALD" >"$state/journald.log" 2>&1 </dev/null &
    echo $! >"$state/journald.pid"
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
    touch "$state/made_dev_log"
  fi
}

stop() {
  local state=$1/journal
  [ -d "$state" ] || return 0
  if [ -f "$state/made_dev_log" ] && [ "$(readlink /dev/log 2>/dev/null)" = /run/systemd/journal/dev-log ]; then
    rm -f /dev/log
  fi
  if [ -s "$state/journald.pid" ]; then
    local pid
    pid=$(cat "$state/journald.pid")
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd-journal ]; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 40); do
        [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = S ] || [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = R ] || break
        sleep 0.05
      done
      if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd-journal ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
    [ -f "$state/made_run_log_journal" ] && rm -rf /run/log/journal
    [ -f "$state/made_run_systemd_journal" ] && rm -rf /run/systemd/journal
  fi
  rm -rf "$state"
}

case "${1:-}" in
  start) start "${2:?folder}" ;;
  stop) stop "${2:?folder}" ;;
  *) echo "usage: $0 start DIR | stop DIR" >&2; exit 2 ;;
esac
