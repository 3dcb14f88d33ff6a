#!/usr/bin/env bash
# Private MariaDB server on loopback for the database tests and benchmarks.
# It has its own data directory, port and socket and never touches the
# system's instance. Commits are not flushed to disk: it holds nothing that
# must survive a crash, and tests and benchmarks then measure the client.
#   scripts/test-db.sh start    install if missing, start (no-op when running), load the schema when new or changed
#   scripts/test-db.sh reload   load tests/fixtures/schema.sql again (drops and recreates its tables)
#   scripts/test-db.sh stop     shut the server down
#   scripts/test-db.sh status   exit 0 when the server answers
#   scripts/test-db.sh env      print the export lines the tests read
# Tests skip when HAV_DB_HOST is unset:  eval "$(scripts/test-db.sh env)"
# With "tls" after the command (start tls, stop tls, env tls) the same applies
# to a second instance that also speaks TLS: it lives in $HAV_DB_DIR/tls, on
# HAV_DB_TLS_PORT (the main port + 1 unless set), with a test CA, a server
# certificate for 127.0.0.1 and localhost, a client certificate and a CA that
# signed none of them, all made at its first start in $HAV_DB_DIR/tls/certs
# (HAV_DB_TLS_DIR). It also has the account <user>_x509, which must log in with
# a client certificate. The main instance stays without TLS.
set -euo pipefail

DIR=${HAV_DB_DIR:-/tmp/havrolin-testdb}
PORT=${HAV_DB_PORT:-33306}
TLS=
if [[ "${2:-}" == "tls" ]]; then
  TLS=1
  PORT=${HAV_DB_TLS_PORT:-$((PORT + 1))}
  DIR="$DIR/tls"
fi
CERTS="$DIR/certs"
DB_USER=${HAV_DB_TEST_USER:-havrolin_test}
DB_PASSWORD=${HAV_DB_TEST_PASSWORD:-havrolin-test-pw}
DB_NAME=${HAV_DB_TEST_NAME:-havrolin_test}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SCHEMA="$ROOT/tests/fixtures/schema.sql"
DATA="$DIR/data"
SOCK="$DIR/mysqld.sock"
PIDFILE="$DIR/mysqld.pid"
ERRLOG="$DIR/mysqld.err"

die() { echo "test-db: $*" >&2; exit 1; }

install_server() {
  command -v mariadbd >/dev/null && command -v mariadb-install-db >/dev/null && command -v mariadb >/dev/null && return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq mariadb-server mariadb-client >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null && apt-get install -y -qq mariadb-server mariadb-client >/dev/null; }
  # The distribution's own instance is not used.
  if command -v systemctl >/dev/null && systemctl is-system-running >/dev/null 2>&1; then
    systemctl disable --now mariadb >/dev/null 2>&1 || true
  fi
}

root_sql() { mariadb --no-defaults --protocol=socket --socket="$SOCK" -uroot "$@"; }

running() {
  [[ -S "$SOCK" ]] || return 1
  mariadb-admin --no-defaults --protocol=socket --socket="$SOCK" -uroot --connect-timeout=2 ping >/dev/null 2>&1
}

init_datadir() {
  [[ -d "$DATA/mysql" ]] && return 0
  rm -rf "$DATA" "$DIR/schema.loaded"
  mkdir -p "$DATA"
  mariadb-install-db --no-defaults --datadir="$DATA" --user=root \
    --auth-root-authentication-method=normal --skip-test-db >"$DIR/install.log" 2>&1 ||
    { cat "$DIR/install.log" >&2; die "mariadb-install-db failed"; }
}

# A CA, a server certificate it signed (for the names the tests connect to),
# a client certificate, and a second CA that signed nothing the server shows.
# Short-lived keys made here, never kept anywhere else.
make_certs() {
  [[ -f "$CERTS/server.pem" ]] && openssl x509 -checkend 3600 -noout -in "$CERTS/server.pem" >/dev/null 2>&1 && return 0
  command -v openssl >/dev/null || apt-get install -y -qq openssl >/dev/null
  rm -rf "$CERTS"
  mkdir -p "$CERTS"
  (
    cd "$CERTS"
    local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    ca() { openssl req -x509 "${key[@]}" -keyout "$1.key" -out "$1.pem" -days 30 -subj "/CN=$2" 2>/dev/null; }
    leaf() {
      printf '%s\n' "$3" >"$1.ext"
      openssl req "${key[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
      openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    }
    ca ca "Havrolin Test DB CA"
    ca other-ca "Another Test CA"
    leaf server 127.0.0.1 "subjectAltName=IP:127.0.0.1,DNS:localhost"
    leaf client havrolin-client "extendedKeyUsage=clientAuth"
    rm -f ./*.csr ./*.ext ./*.srl
    chmod 600 ./*.key
  ) || die "cannot make the test certificates in $CERTS"
}

launch() {
  local tls_opts=() bind=127.0.0.1
  if [[ -n "$TLS" ]]; then
    tls_opts=(--ssl-ca="$CERTS/ca.pem" --ssl-cert="$CERTS/server.pem" --ssl-key="$CERTS/server.key")
    bind=127.0.0.1,127.0.0.2  # the second address is one the certificate does not name
  fi
  # setsid: the server outlives this script and its terminal.
  setsid mariadbd --no-defaults --user=root --datadir="$DATA" "${tls_opts[@]}" \
    --bind-address="$bind" --port="$PORT" --socket="$SOCK" --pid-file="$PIDFILE" \
    --log-error="$ERRLOG" --skip-name-resolve --skip-log-bin --log-bin-trust-function-creators=1 \
    --max-connections=400 --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
    --innodb-flush-log-at-trx-commit=0 --sync-binlog=0 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    </dev/null >/dev/null 2>&1 9>&- &
  local i
  for i in $(seq 1 300); do
    running && return 0
    sleep 0.1
  done
  tail -n 20 "$ERRLOG" >&2 || true
  die "server did not become ready on port $PORT"
}

create_account() {
  root_sql <<SQL
CREATE DATABASE IF NOT EXISTS \`$DB_NAME\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
ALTER USER '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
ALTER USER '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASSWORD';
-- Tests may create private databases named ${DB_NAME}_<something>.
GRANT ALL PRIVILEGES ON \`${DB_NAME//_/\\_}%\`.* TO '$DB_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`${DB_NAME//_/\\_}%\`.* TO '$DB_USER'@'localhost';
FLUSH PRIVILEGES;
SQL
  [[ -n "$TLS" ]] || return 0
  root_sql <<SQL
CREATE USER IF NOT EXISTS '${DB_USER}_x509'@'127.0.0.1' REQUIRE X509;
GRANT ALL PRIVILEGES ON \`${DB_NAME//_/\\_}%\`.* TO '${DB_USER}_x509'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
}

load_schema() {
  root_sql "$DB_NAME" <"$SCHEMA"
  sha256sum <"$SCHEMA" >"$DIR/schema.loaded"
}

# The data survive a restart (tests stop and start the server under load);
# the schema is loaded again only when the file changed since its last load.
schema_current() { [[ -f "$DIR/schema.loaded" ]] && sha256sum <"$SCHEMA" | cmp -s - "$DIR/schema.loaded"; }

start() {
  install_server
  mkdir -p "$DIR"
  exec 9>"$DIR/lock"
  flock 9
  if running; then
    # A server started by an older copy of this script: same settings now.
    root_sql -e "SET GLOBAL innodb_flush_log_at_trx_commit = 0" >/dev/null 2>&1 || true
    return 0
  fi
  init_datadir
  [[ -z "$TLS" ]] || make_certs
  launch
  create_account
  schema_current || load_schema
}

stop() {
  [[ -d "$DIR" ]] || return 0
  exec 9>"$DIR/lock"
  flock 9
  if running; then
    mariadb-admin --no-defaults --protocol=socket --socket="$SOCK" -uroot shutdown >/dev/null 2>&1 || true
  fi
  local pid i
  pid=$(cat "$PIDFILE" 2>/dev/null || true)
  if [[ -n "$pid" ]]; then
    for i in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$PIDFILE"
}

# scripts/test-galera.sh sources this file for its helpers.
[[ "${BASH_SOURCE[0]}" == "$0" ]] || return 0

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  reload) running || die "server not running"; load_schema ;;
  status) running ;;
  env)
    if [[ -n "$TLS" ]]; then
      echo "export HAV_DB_TLS_HOST=127.0.0.1:$PORT"
      echo "export HAV_DB_TLS_DIR=$CERTS"
      exit 0
    fi
    echo "export HAV_DB_HOST=127.0.0.1:$PORT"
    echo "export HAV_DB_USER=$DB_USER"
    echo "export HAV_DB_PASSWORD=$DB_PASSWORD"
    echo "export HAV_DB_NAME=$DB_NAME"
    ;;
  *) echo "usage: $0 start|stop|reload|status|env [tls]" >&2; exit 2 ;;
esac
