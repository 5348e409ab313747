#!/usr/bin/env bash
# MariaDB and PostgreSQL for tests, on loopback ports in a private folder.
#
#   scripts/test_databases.sh start DIR   starts both under DIR/db, prints exports
#   scripts/test_databases.sh stop DIR    stops both and removes DIR/db
#
# Each server gets a database "tvtest" and a user "tvtest" with a generated
# password; MariaDB's root stays reachable over the private socket only.
set -euo pipefail

log() { echo "test_databases: $*" >&2; }

port_free() { [ -z "$(ss -Htln "sport = :$1" 2>/dev/null)" ]; }

pick_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    if port_free "$p"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

wait_port() {  # port, seconds
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

start_mariadb() {
  local db=$1
  local data=$db/mariadb
  mkdir -p "$data"
  mariadb-install-db --no-defaults --datadir="$data" --user=root --skip-test-db \
    --auth-root-authentication-method=socket >"$db/mariadb-install.log" 2>&1
  local attempt
  for attempt in 1 2 3; do
    MYSQL_PORT=$(pick_port)
    mariadbd --no-defaults --datadir="$data" --socket="$db/mariadb.sock" --port="$MYSQL_PORT" \
      --bind-address=127.0.0.1 --user=root --pid-file="$db/mariadb.pid" \
      --log-error="$db/mariadb.err" --skip-log-bin --innodb-buffer-pool-size=64M \
      >/dev/null 2>&1 &
    if wait_port "$MYSQL_PORT" 15; then break; fi
    [ -s "$db/mariadb.pid" ] && kill "$(cat "$db/mariadb.pid")" 2>/dev/null || true
    log "mariadbd did not start (attempt $attempt)"
    MYSQL_PORT=""
  done
  [ -n "$MYSQL_PORT" ] || return 1
  local deadline=$((SECONDS + 10))
  until [ -s "$db/mariadb.pid" ] || [ $SECONDS -ge $deadline ]; do sleep 0.05; done
  timeout 20 mariadb --no-defaults --socket="$db/mariadb.sock" -uroot <<SQL
CREATE DATABASE tvtest;
CREATE USER 'tvtest'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
CREATE USER 'tvtest'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO 'tvtest'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO 'tvtest'@'localhost';
FLUSH PRIVILEGES;
SQL
}

start_postgres() {
  local db=$1
  local data=$db/pgdata bin=/usr/lib/postgresql/15/bin
  install -d -m 0700 -o postgres -g postgres "$db/pg"
  printf '%s' "$DB_PASSWORD" >"$db/pg/pwfile"
  chown postgres "$db/pg/pwfile"
  runuser -u postgres -- "$bin/initdb" -D "$db/pg/data" -U tvtest --auth-local=trust \
    --auth-host=scram-sha-256 --pwfile="$db/pg/pwfile" --no-sync >"$db/pg-init.log" 2>&1
  local attempt
  for attempt in 1 2 3; do
    PG_PORT=$(pick_port)
    if timeout 30 runuser -u postgres -- "$bin/pg_ctl" -w -t 20 -D "$db/pg/data" \
         -l "$db/pg/server.log" \
         -o "-p $PG_PORT -k $db/pg -c listen_addresses=127.0.0.1 -c fsync=off" start \
         >/dev/null 2>&1; then
      break
    fi
    log "postgres did not start (attempt $attempt)"
    PG_PORT=""
  done
  [ -n "$PG_PORT" ] || return 1
  timeout 20 runuser -u postgres -- "$bin/psql" -q -h "$db/pg" -p "$PG_PORT" -U tvtest \
    -d postgres -c "CREATE DATABASE tvtest" >/dev/null
}

start() {
  local dir=$1 db=$1/db
  if [ -d "$db" ]; then
    log "$db exists already"
    return 1
  fi
  install -d -m 0711 "$db"
  DB_PASSWORD=$(openssl rand -hex 12)
  trap 'stop "$dir"' ERR
  start_mariadb "$db"
  start_postgres "$db"
  trap - ERR
  cat <<ENV
export TV_DB_USER=tvtest
export TV_DB_PASSWORD='$DB_PASSWORD'
export TV_DB_NAME=tvtest
export TV_MYSQL_PORT=$MYSQL_PORT
export TV_MYSQL_SOCKET='$db/mariadb.sock'
export TV_PG_PORT=$PG_PORT
export TV_PG_SOCKET_DIR='$db/pg'
ENV
}

stop() {
  local dir=$1 db=$1/db
  [ -d "$db" ] || return 0
  if [ -f "$db/pg/data/postmaster.pid" ]; then
    timeout 20 runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$db/pg/data" \
      -m immediate -w -t 10 stop >/dev/null 2>&1 || true
  fi
  if [ -s "$db/mariadb.pid" ]; then
    local pid
    pid=$(cat "$db/mariadb.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$db"
}

case "${1:-}" in
  start) start "${2:?folder}" ;;
  stop) stop "${2:?folder}" ;;
  *) echo "usage: $0 start DIR | stop DIR" >&2; exit 2 ;;
esac
