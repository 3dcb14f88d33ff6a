#!/usr/bin/env bash
# Private three-node MariaDB Galera cluster on loopback for the fault scenario
# and the benchmark: node 1 founds the cluster, nodes 2 and 3 join it (state
# transfer by rsync), and the test schema and account are loaded through node 1.
#   scripts/test-galera.sh start         install if missing, start every node not running (a new cluster when none runs)
#   scripts/test-galera.sh stop          shut every node down
#   scripts/test-galera.sh status        one line per node; exit 0 when all three are synced
#   scripts/test-galera.sh env           print the export lines: the node list and the account
#   scripts/test-galera.sh kill N        SIGKILL node N (a crash, not a shutdown)
#   scripts/test-galera.sh start-node N  start node N again; it joins the running nodes
# Node N listens for clients on HAV_GALERA_PORT_BASE+N (33440: 33441-33443) and
# uses the ports HAV_GALERA_GCOMM_BASE+3(N-1) (45600) for group communication,
# +1 for incremental and +2 for full state transfers.
set -euo pipefail

GDIR=${HAV_GALERA_DIR:-/tmp/havrolin-galera}
PORT_BASE=${HAV_GALERA_PORT_BASE:-33440}
GCOMM_BASE=${HAV_GALERA_GCOMM_BASE:-45600}
PROVIDER=/usr/lib/galera/libgalera_smm.so
NODES=(1 2 3)
# The single-server script's helpers (account, schema, readiness) act on the
# node the globals DIR, PORT, DATA, SOCK, PIDFILE and ERRLOG name.
# shellcheck source=scripts/test-db.sh
HAV_DB_DIR=$GDIR/node1 HAV_DB_PORT=$((PORT_BASE + 1)) source "$(dirname "${BASH_SOURCE[0]}")/test-db.sh"

die() { echo "test-galera: $*" >&2; exit 1; }

node() {  # N: points the helpers at node N
  DIR=$GDIR/node$1
  PORT=$((PORT_BASE + $1))
  DATA=$DIR/data
  SOCK=$DIR/mysqld.sock
  PIDFILE=$DIR/mysqld.pid
  ERRLOG=$DIR/mysqld.err
}
gcomm_port() { echo $((GCOMM_BASE + 3 * ($1 - 1))); }
cluster_address() {
  local n list=()
  for n in "${NODES[@]}"; do list+=("127.0.0.1:$(gcomm_port "$n")"); done
  local IFS=,
  echo "gcomm://${list[*]}"
}
hosts() {
  local n list=()
  for n in "${NODES[@]}"; do list+=("127.0.0.1:$((PORT_BASE + n))"); done
  local IFS=,
  echo "${list[*]}"
}

install_galera() {
  install_server
  [[ -e "$PROVIDER" ]] && command -v rsync >/dev/null && command -v wsrep_sst_rsync >/dev/null && return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq galera-4 rsync >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null && apt-get install -y -qq galera-4 rsync >/dev/null; }
}

wsrep_state() {  # of the current node: "Synced", "Donor/Desynced", ... or nothing
  root_sql -N -B -e "SHOW GLOBAL STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | awk '{print $2}'
}

# A crash on loopback is noticed within about two seconds (the defaults
# wait five to fifteen, made for real networks); a small write-set cache
# keeps three nodes light on disk and still serves a rejoining node's gap.
provider_options() {  # N
  local g
  g=$(gcomm_port "$1")
  echo "gmcast.listen_addr=tcp://127.0.0.1:$g; ist.recv_addr=127.0.0.1:$((g + 1)); gcache.size=64M;" \
    "evs.keepalive_period=PT0.5S; evs.inactive_check_period=PT0.5S; evs.suspect_timeout=PT1.5S;" \
    "evs.inactive_timeout=PT3S; evs.install_timeout=PT3S; gmcast.peer_timeout=PT2S; pc.announce_timeout=PT1S"
}

# Sets `args`: the server's command line for node N.
node_args() {  # N
  local n=$1 user g
  node "$n"
  # Under root the nodes run as the package's account: a joiner's rsync
  # daemon started by root would write as nobody and be refused.
  user=$(id -un)
  if ((EUID == 0)); then
    user=mysql
    chown -R "$user:" "$DIR"
  fi
  g=$(gcomm_port "$n")
  args=(mariadbd --no-defaults --user="$user" --datadir="$DATA"
    --bind-address=127.0.0.1 --port="$PORT" --socket="$SOCK" --pid-file="$PIDFILE"
    --log-error="$ERRLOG" --skip-name-resolve --skip-log-bin --log-bin-trust-function-creators=1
    --max-connections=400 --innodb-buffer-pool-size=64M --innodb-log-file-size=16M
    --innodb-flush-log-at-trx-commit=0 --sync-binlog=0
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2
    --wsrep-on=ON --wsrep-provider="$PROVIDER" --wsrep-cluster-name=havrolin-test
    --wsrep-cluster-address="$(cluster_address)" --wsrep-node-name="node$n"
    --wsrep-node-address="127.0.0.1:$g" --wsrep-provider-options="$(provider_options "$n")"
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$((g + 2))"
    --wsrep-slave-threads=2)
}

launch_node() {  # N [more server options]
  local n=$1 args
  shift
  node_args "$n"
  mkdir -p "$DATA"
  # setsid: the node outlives this script and its terminal.
  setsid "${args[@]}" "$@" </dev/null >/dev/null 2>&1 9>&- &
  # The server writes its pid file only once its state transfer is done.
  echo $! >"$DIR/launched.pid"
}

wait_synced() {  # N
  node "$1"
  local i
  for i in $(seq 1 450); do
    if running && [[ "$(wsrep_state)" == Synced ]]; then return 0; fi
    sleep 0.2
  done
  tail -n 30 "$ERRLOG" >&2 || true
  die "node $1 did not reach Synced on port $PORT"
}

node_pid() {  # N: the node's server process, or nothing
  local p
  p=$(cat "$GDIR/node$1/launched.pid" 2>/dev/null || true)
  [[ -n "$p" && "$(cat "/proc/$p/comm" 2>/dev/null)" == mariadbd ]] && echo "$p"
  return 0
}
node_alive() { [[ -n "$(node_pid "$1")" ]]; }

# The first node founds a new cluster on a fresh data directory and takes the
# account and the schema; after a clean shutdown its files seed the other two,
# which then join with an incremental transfer (a full one by rsync takes
# its scripts tens of seconds on a busy machine).
new_cluster() {
  rm -rf "$GDIR"/node*
  node 1
  mkdir -p "$DIR"
  init_datadir
  launch_node 1 --wsrep-new-cluster
  wait_synced 1
  create_account >/dev/null
  load_schema
  stop_node 1
  local n
  for n in 2 3; do
    mkdir -p "$GDIR/node$n"
    cp -a "$GDIR/node1/data" "$GDIR/node$n/data"
    # The node's own identity in the group stays with node 1.
    rm -f "$GDIR/node$n/data/gvwstate.dat" "$GDIR/node$n/data/galera.cache"
  done
  launch_node 1 --wsrep-new-cluster
  wait_synced 1
  # Their files are node 1's: only the few events since its restart come
  # over, from node 1's write-set cache (an incremental transfer).
  launch_node 2
  launch_node 3
  wait_synced 2
  wait_synced 3
}

# The position a node's own files hold after a crash, as uuid:seqno; with it
# the node gets the transactions it missed from a peer's cache.
recovered_position() {  # N
  local args
  node_args "$1"
  "${args[@]}" --wsrep-recover --log-error="$DIR/recover.err" >/dev/null 2>&1 || true
  sed -n 's/.*WSREP: Recovered position: \([0-9a-f-]*:[0-9-]*\).*/\1/p' "$DIR/recover.err" | tail -1
}

start_node() {  # N: joins the nodes running
  node_alive "$1" && return 0
  node "$1"
  local pos=
  [[ -d "$DATA/mysql" ]] && pos=$(recovered_position "$1")
  if [[ -n "$pos" && "$pos" != *:-1 ]]; then
    launch_node "$1" --wsrep-start-position="$pos"
  else
    # Nothing usable: a full copy from a peer.
    rm -rf "$DATA"
    launch_node "$1"
  fi
  wait_synced "$1"
}

start() {
  install_galera
  mkdir -p "$GDIR"
  exec 9>"$GDIR/lock"
  flock 9
  local n any=0
  for n in "${NODES[@]}"; do node_alive "$n" && any=1; done
  ((any)) || new_cluster
  # One joiner at a time: a donor serves one full transfer at once.
  for n in "${NODES[@]}"; do start_node "$n"; done
}

stop_node() {  # N
  node "$1"
  local pid i
  pid=$(node_pid "$1")
  [[ -n "$pid" ]] || return 0
  # SIGTERM is the server's clean shutdown; unlike a client's shutdown
  # command it also reaches a node stuck joining.
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  rm -f "$PIDFILE" "$DIR/launched.pid"
  # A state transfer cut short leaves its rsync daemon behind.
  local rsync_pid
  for pidfile in "$DATA"/rsync_sst*.pid; do
    [[ -f "$pidfile" ]] || continue
    rsync_pid=$(cat "$pidfile" 2>/dev/null || true)
    [[ -n "$rsync_pid" && "$(cat "/proc/$rsync_pid/comm" 2>/dev/null)" == rsync ]] && kill -9 "$rsync_pid" 2>/dev/null || true
    rm -f "$pidfile"
  done
}

stop() {
  [[ -d "$GDIR" ]] || return 0
  exec 9>"$GDIR/lock"
  flock 9
  local n
  # The joiners first: the last node to leave is the most advanced.
  for n in 3 2 1; do stop_node "$n"; done
}

status() {
  local n ok=0 state size
  for n in "${NODES[@]}"; do
    node "$n"
    if node_alive "$n" && running; then
      state=$(wsrep_state)
      size=$(root_sql -N -B -e "SHOW GLOBAL STATUS LIKE 'wsrep_cluster_size'" | awk '{print $2}')
      echo "node $n 127.0.0.1:$PORT ${state:-?} (cluster size ${size:-?})"
      [[ "$state" == Synced ]] && ok=$((ok + 1))
    else
      echo "node $n 127.0.0.1:$PORT down"
    fi
  done
  ((ok == ${#NODES[@]}))
}

check_node() { [[ "${1:-}" =~ ^[123]$ ]] || die "node number 1-3 expected, got '${1:-}'"; }

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  env)
    echo "export HAV_GALERA_HOSTS=$(hosts)"
    echo "export HAV_GALERA_USER=$DB_USER"
    echo "export HAV_GALERA_PASSWORD=$DB_PASSWORD"
    echo "export HAV_GALERA_NAME=$DB_NAME"
    ;;
  kill)
    check_node "${2:-}"
    pid=$(node_pid "$2")
    [[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null || die "node $2 is not running"
    ;;
  start-node)
    check_node "${2:-}"
    exec 9>"$GDIR/lock"
    flock 9
    start_node "$2"
    ;;
  *) echo "usage: $0 start|stop|status|env|kill N|start-node N" >&2; exit 2 ;;
esac
