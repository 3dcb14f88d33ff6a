#!/usr/bin/env bash
# End-to-end benchmark of the service, run on demand (not in CI). Builds the
# optimised service, the terminal simulator and the direct-call baseline,
# starts a private MariaDB, and prints one table:
#   a  weight reports stored and acknowledged per second through the service
#      (simulator at full speed, 30 terminals, weight reports only), with the
#      stored rows checked against the acknowledged readings;
#   b  the same stored-function calls made straight on Connector/C by 30
#      callers (one transaction per report, 1-3 readings each), and a/b;
#      b2 repeats b opening a new connection for the share of reports that
#      the service ran on a new pooled connection in a (its pool keeps at most
#      5 idle connections, so at 30 callers it keeps opening and closing);
#      bp repeats b with every report on a connection borrowed from one shared
#      pool with the service's connection policy (200 open, 5 idle, 5 s
#      lifetime): the service's own overhead shows apart from the policy;
#   c  clock requests per second through the pseudo-terminal, with the reply
#      latency p50/p99 the simulator measured;
#   d  the idle service's CPU over BENCH_IDLE_SECONDS, and its memory (peak
#      RSS, and PSS and private memory from /proc/<pid>/smaps_rollup) idle and
#      under loads a, c and l;
#   l  line rate: 30 terminals sharing one 115200-baud line, the simulator
#      pacing every byte it sends at 10 bits (start, 8 data, stop;
#      BENCH_LINE_BITS=12 for the service's worst-case figure) with the mix
#      BENCH_LINE_MIX: reply latency p50/p99 per frame kind and the service's
#      CPU per frame;
#   f  a fleet: BENCH_FLEET (8) services, each with its own pty and 30
#      simulated terminals sending weight reports, against the one server:
#      rows = acknowledged readings, aggregate reports/s against as many
#      groups of 30 direct callers (pool policy, one process per group),
#      connections opened per second and server CPU per report;
#   g  the fleet against a three-node Galera cluster (scripts/test-galera.sh):
#      BENCH_FLEET services, each listing the nodes in a rotated order
#      (BENCH_GALERA_LISTS=0: its first node only), reports/s summed, rows =
#      acknowledged readings (read on node 2 with wsrep_sync_wait),
#      connections opened per second per service, against part f;
#   q  the armhf build under qemu-arm (when qemu-arm and the armhf client
#      library are installed): service CPU per clock request against havsim's,
#      and per weight report against the direct callers' (pool policy), all
#      emulated; only the ratios mean anything.
# Knobs (environment):
#   BENCH_SECONDS=20        length of each load
#   BENCH_IDLE_SECONDS=30   length of the idle measurement
#   BENCH_RUNS=1            repeat every measurement; the table lists each run
#   BENCH_FRAMING=api       api or plain
#   BENCH_ONLY=abcdlfgq     the parts to run (b also runs bp; the pool-policy
#                           ratios need a and b, the fleet's comparison a)
#   BENCH_LINE_MIX=weight:6,key:2,clock:1,broadcast:1   BENCH_LINE_BITS=10
#   BENCH_FLEET=8           services in the fleet
#   BENCH_BUILD_DIR=build-bench   BENCH_ARMHF_BUILD_DIR=build-bench-armhf
#   BENCH_KEEP=1 keeps the work directory
#   BENCH_SKIP_DEPS=1       skip scripts/install-deps.sh   BENCH_KEEP_DB=1 leaves the server running
#   BENCH_PERF=1            sample the service with perf during loads a, c, l and
#                           q (perf record -F 999 -g -p PID); the share by object
#                           and by symbol (inclusive) is kept in the work
#                           directory as <part>/perf.txt (with BENCH_KEEP=1)
#   BENCH_MAX_IDLE=N        [database] MaxIdleConns of the services, and the idle
#                           limit of the pool-policy callers (bp, f) to match
#                           (unset: the default, 5 idle connections)
#   BENCH_SERVICE=path      run that havrolincom instead of the one built here
#                           (an A/B comparison against another commit's build)
#   BENCH_EXTRA_INI=text    appended to the service's app.ini (for example a
#                           [metrics] section; a build without it ignores it)
#   HAV_DB_DIR/HAV_DB_PORT  the private server (default /tmp/havrolin-benchdb, 33308)
#   HAV_GALERA_DIR          the cluster's directory (default /tmp/havrolin-bench-galera);
#                           HAV_GALERA_PORT_BASE, HAV_GALERA_GCOMM_BASE its ports
# The load average (1 min) before each measurement is shown beside it: the
# machine is shared, and the figures move with it. CPU comes from the
# processes' /proc stat in clock ticks (10 ms), so short or light loads read
# coarsely.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${BENCH_SECONDS:-20}
idle_secs=${BENCH_IDLE_SECONDS:-30}
runs=${BENCH_RUNS:-1}
framing=${BENCH_FRAMING:-api}
only=${BENCH_ONLY:-abcdlfgq}
build=${BENCH_BUILD_DIR:-$root/build-bench}
armhf_build=${BENCH_ARMHF_BUILD_DIR:-$root/build-bench-armhf}
line_mix=${BENCH_LINE_MIX:-weight:6,key:2,clock:1,broadcast:1}
line_bits=${BENCH_LINE_BITS:-10}
line_baud=115200
fleet=${BENCH_FLEET:-8}
terminals=30
start_delay_ms=2500
# What runs: native, or the armhf build under qemu-arm for part q.
emu=()
bin=$build

export HAV_DB_DIR=${HAV_DB_DIR:-/tmp/havrolin-benchdb} HAV_DB_PORT=${HAV_DB_PORT:-33308}
export HAV_DB_TEST_NAME=${HAV_DB_TEST_NAME:-havrolin_bench} HAV_DB_TEST_USER=${HAV_DB_TEST_USER:-havrolin_bench}
export HAV_DB_TEST_PASSWORD=${HAV_DB_TEST_PASSWORD:-havrolin-bench-pw}
export HAV_GALERA_DIR=${HAV_GALERA_DIR:-/tmp/havrolin-bench-galera}
work=$(mktemp -d /tmp/havrolin-e2e.XXXXXX)
hz=$(getconf CLK_TCK)

log() { echo "== $*" >&2; }
die() { echo "e2e_bench: $*" >&2; exit 1; }

# ---------------------------------------------------------------- processes
pids=()
cleanup() {
  local p
  # Twice: a simulator still before its first frame ends on the second one.
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.2
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ "${BENCH_KEEP:-0}" == 1 ]] && echo "work directory kept: $work" >&2 || rm -rf "$work"
  [[ "${BENCH_KEEP_DB:-0}" == 1 ]] || bash scripts/test-db.sh stop >/dev/null 2>&1 || true
  [[ "${BENCH_KEEP_DB:-0}" == 1 || "$only" != *g* ]] || bash scripts/test-galera.sh stop >/dev/null 2>&1 || true
}
trap cleanup EXIT
forget() { local p=$1 q keep=(); for q in "${pids[@]}"; do [[ "$q" == "$p" ]] || keep+=("$q"); done; pids=("${keep[@]}"); }
stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; forget "$1"; }

ticks() {  # utime + stime of a process, all its threads
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  awk '{print $12 + $13}' <<<"${stat##*) }"
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.3f", b - a}'; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
load1() { cut -d' ' -f1 /proc/loadavg; }
# "PSS private RSS" in KiB; private is Private_Clean + Private_Dirty.
mem_kib() {
  awk '/^Rss:/ {r = $2} /^Pss:/ {p = $2} /^Private_(Clean|Dirty):/ {u += $2} END {print p + 0, u + 0, r + 0}' \
    "/proc/$1/smaps_rollup" 2>/dev/null || echo "0 0 0"
}
pct() { awk -v t="$1" -v s="$2" -v hz="$hz" 'BEGIN {printf "%.1f", (s > 0) ? 100 * t / hz / s : 0}'; }  # ticks seconds

sql() { mariadb --no-defaults -N -B -h127.0.0.1 -P"$HAV_DB_PORT" -u"$HAV_DB_USER" -p"$HAV_DB_PASSWORD" "$HAV_DB_NAME" "$@"; }
db_status() { sql -e "SHOW GLOBAL STATUS LIKE '$1'" | awk '{print $2}'; }
db_pid() { cat "$HAV_DB_DIR/mysqld.pid"; }

json() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" "$1"; }  # a number field of a one-line JSON file
p_ms() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" <<<"$(grep -o '"latency_ms":{[^}]*}' "$1")"; }
kind_ms() { sed -n "s/.*\"$3\":\([0-9.]*\).*/\1/p" <<<"$(grep -o "\"$2\":{\"n\":[^}]*}" "$1")"; }  # file kind field

# Starts havsim on a new pty; sets sim_pid and sim_pty.
start_sim() {  # dir mix [extra havsim options...]
  local dir=$1 mix=$2
  shift 2
  local api=()
  [[ "$framing" == api ]] && api=(--api)
  "${emu[@]}" "$bin/tools/havsim" --pty "${api[@]}" --terminals "$terminals" --rate 0 --mix "$mix" \
    --start-delay-ms "$start_delay_ms" --summary-json "$dir/sim.json" "$@" >"$dir/sim.out" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  local _
  for _ in $(seq 100); do [[ -s "$dir/sim.out" ]] && break; sleep 0.05; done
  sim_pty=$(sed -n 's/^pty: //p' "$dir/sim.out")
  [[ -n "$sim_pty" ]] || { cat "$dir/sim.out" >&2; die "havsim did not start"; }
}

# Starts the service in its own directory on sim_pty; sets svc_pid once the
# port is open.
start_service() {  # dir
  local dir=$1 use_api=0
  [[ "$framing" == api ]] && use_api=1
  mkdir -p "$dir/conf"
  if ((${#emu[@]})); then cp "$bin/havrolincom" "$dir/havrolincom"; else cp "${BENCH_SERVICE:-$build/havrolincom}" "$dir/havrolincom"; fi
  cat >"$dir/conf/app.ini" <<INI
; written by bench/e2e_bench.sh
[server]
UseAPI = $use_api
SendRoute = 5000
[database]
User = $HAV_DB_USER
Password = \`$HAV_DB_PASSWORD\`
Host = ${svc_host:-$HAV_DB_HOST}
Name = $HAV_DB_NAME
Showlog = false
${BENCH_MAX_IDLE:+MaxIdleConns = $BENCH_MAX_IDLE}
[comm]
PortName = $sim_pty
BaudRate = 115200
DataBits = 8
StopBits = 1
ParityMode = 0
InterCharacterTimeout = 100
MinimumReadSize = 0
${BENCH_EXTRA_INI:-}
INI
  (cd "$dir" && exec "${emu[@]}" ./havrolincom >console.out 2>console.err) &
  svc_pid=$!
  pids+=("$svc_pid")
  local _
  for _ in $(seq 200); do
    grep -q '打开成功' "$dir/Plog.log" 2>/dev/null && return 0
    kill -0 "$svc_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$dir/console.out" "$dir/console.err" >&2 || true
  die "the service did not open $sim_pty"
}

# Other services holding the simulator's pty: a stray service left over by
# some earlier run reopens a freed /dev/pts/N and steals bytes from the line.
pty_intruders() {  # pty own-service-pid
  local pty=$1 own=$2 p fd
  for p in $(pgrep -x havrolincom || true); do
    [[ "$p" == "$own" ]] && continue
    for fd in /proc/"$p"/fd/*; do
      if [[ "$(readlink "$fd" 2>/dev/null)" == "$pty" ]]; then
        echo -n "$p "
        break
      fi
    done
  done
  return 0
}

# Waits for the simulator's first frame, then returns.
wait_first_frame() { sleep "$(awk -v ms="$start_delay_ms" 'BEGIN {print ms / 1000 + 0.1}')"; }

# Samples the server's connected threads every second while `pid` lives; the
# sampler's own connection is subtracted.
sample_connections() {  # pid out
  local pid=$1 out=$2
  while kill -0 "$pid" 2>/dev/null; do
    echo $(($(db_status Threads_connected) - 1)) >>"$out"
    sleep 1
  done
}

# ---------------------------------------------------------------- measurements
# Each writes key=value lines to $dir/result.

# Follows a load until the simulator `sim` ends: the CPU ticks of the service,
# the server and the simulator, and the service's peak memory.
follow_load() {  # dir sim-pid service-pid
  local dir=$1 sim=$2 svc=$3 t0 s0 m0 sim0 s1 m1 sim1 pss=0 priv=0 p u _
  t0=$(now)
  s0=$(ticks "$svc")
  m0=$(ticks "$(db_pid)")
  sim0=$(ticks "$sim")
  s1=$s0 m1=$m0 sim1=$sim0
  local perf_pid=
  if [[ "${BENCH_PERF:-0}" == 1 ]]; then
    perf record -q -F 999 -g -p "$svc" -o "$dir/perf.data" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  while kill -0 "$sim" 2>/dev/null; do
    s1=$(ticks "$svc")
    m1=$(ticks "$(db_pid)")
    sim1=$(ticks "$sim" 2>/dev/null || echo "$sim1")
    read -r p u _ <<<"$(mem_kib "$svc")"
    if ((p > pss)); then pss=$p; fi
    if ((u > priv)); then priv=$u; fi
    sleep 0.2
  done
  wait "$sim" || true
  forget "$sim"
  local wall
  wall=$(since "$t0")
  if [[ -n "$perf_pid" ]]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    {
      echo "# share of the service's samples by object"
      perf report -i "$dir/perf.data" --no-children --sort dso -g none --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' | head -10
      echo "# by symbol, inclusive of callees"
      perf report -i "$dir/perf.data" --children --sort sym -g none --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' | head -80
    } >"$dir/perf.txt" || true
    log "profile of the service: $dir/perf.txt"
  fi
  {
    echo "hwm_kib=$(hwm_kib "$svc")"
    echo "pss_kib=$pss"
    echo "priv_kib=$priv"
    echo "svc_cpu=$(pct $((s1 - s0)) "$wall")"
    echo "db_cpu=$(pct $((m1 - m0)) "$wall")"
    echo "sim_cpu=$(pct $((sim1 - sim0)) "$wall")"
    echo "svc_ticks=$((s1 - s0))"
    echo "db_ticks=$((m1 - m0))"
    echo "sim_ticks=$((sim1 - sim0))"
  } >>"$dir/result"
}

# The simulator's counts.
sim_results() {  # dir
  local dir=$1 k
  {
    echo "frames=$(json "$dir/sim.json" frames_sent)"
    echo "replies=$(json "$dir/sim.json" replies)"
    echo "acked_reports=$(json "$dir/sim.json" replies)"
    echo "acked_records=$(json "$dir/sim.json" weight_records)"
    echo "active_s=$(json "$dir/sim.json" active_s)"
    echo "bytes=$(json "$dir/sim.json" bytes_sent)"
    echo "p50=$(p_ms "$dir/sim.json" p50)"
    echo "p99=$(p_ms "$dir/sim.json" p99)"
    for k in weight key clock; do
      echo "${k}_n=$(kind_ms "$dir/sim.json" "$k" n)"
      echo "${k}_p50=$(kind_ms "$dir/sim.json" "$k" p50)"
      echo "${k}_p99=$(kind_ms "$dir/sim.json" "$k" p99)"
    done
    echo "retrans=$(json "$dir/sim.json" retransmissions)"
    echo "lost=$(json "$dir/sim.json" lost)"
    echo "mismatches=$(json "$dir/sim.json" mismatches)"
  } >>"$dir/result"
}

measure_a() {  # dir
  local dir=$1
  mkdir -p "$dir"
  bash scripts/test-db.sh reload >/dev/null
  echo "load=$(load1)" >"$dir/result"
  start_sim "$dir" weight --duration "$secs"
  start_service "$dir"
  wait_first_frame
  echo "intruders=$(pty_intruders "$sim_pty" "$svc_pid")" >>"$dir/result"
  local c0 c1 samples sampler
  c0=$(db_status Connections)
  sample_connections "$sim_pid" "$dir/threads" &
  sampler=$!
  follow_load "$dir" "$sim_pid" "$svc_pid"
  wait "$sampler" 2>/dev/null || true
  c1=$(db_status Connections)
  samples=$(wc -l <"$dir/threads")
  {
    # Connections opened by the service: the status reads and samples open one each.
    echo "connects=$((c1 - c0 - 1 - samples))"
    echo "conn_max=$(sort -n "$dir/threads" | tail -1)"
    echo "conn_avg=$(awk '{s += $1} END {printf "%.1f", NR ? s / NR : 0}' "$dir/threads")"
  } >>"$dir/result"
  stop "$svc_pid"
  echo "rows=$(sql -e 'SELECT COUNT(*) FROM weight_log')" >>"$dir/result"
  sim_results "$dir"
}

measure_b() {  # dir [bench_direct_calls options...]
  local dir=$1
  shift
  mkdir -p "$dir"
  bash scripts/test-db.sh reload >/dev/null
  echo "load=$(load1)" >"$dir/result"
  "${emu[@]}" "$bin/bench/bench_direct_calls" --threads "$terminals" --seconds "$secs" "$@" >"$dir/direct.json" &
  local pid=$! m0 m1 c0 c1 t0
  pids+=("$pid")
  t0=$(now)
  m0=$(ticks "$(db_pid)")
  c0=$(ticks "$pid")
  m1=$m0 c1=$c0
  while kill -0 "$pid" 2>/dev/null; do
    m1=$(ticks "$(db_pid)")
    c1=$(ticks "$pid" 2>/dev/null || echo "$c1")
    sleep 0.2
  done
  wait "$pid" || die "bench_direct_calls failed"
  forget "$pid"
  local wall
  wall=$(since "$t0")
  {
    echo "db_cpu=$(pct $((m1 - m0)) "$wall")"
    echo "client_cpu=$(pct $((c1 - c0)) "$wall")"
    echo "db_ticks=$((m1 - m0))"
    echo "client_ticks=$((c1 - c0))"
    echo "reports=$(json "$dir/direct.json" reports)"
    echo "records=$(json "$dir/direct.json" records)"
    echo "errors=$(json "$dir/direct.json" errors)"
    echo "connects=$(json "$dir/direct.json" connects)"
    echo "elapsed_s=$(json "$dir/direct.json" elapsed_s)"
    echo "rows=$(sql -e 'SELECT COUNT(*) FROM weight_log')"
  } >>"$dir/result"
}

measure_c() {  # dir
  local dir=$1
  mkdir -p "$dir"
  echo "load=$(load1)" >"$dir/result"
  start_sim "$dir" clock --duration "$secs"
  start_service "$dir"
  wait_first_frame
  echo "intruders=$(pty_intruders "$sim_pty" "$svc_pid")" >>"$dir/result"
  follow_load "$dir" "$sim_pid" "$svc_pid"
  stop "$svc_pid"
  sim_results "$dir"
}

measure_d() {  # dir
  local dir=$1
  mkdir -p "$dir"
  # The simulator only holds the line: its one frame comes after the measurement.
  start_sim "$dir" clock --frames 1 --start-delay-ms $(((idle_secs + 60) * 1000))
  start_service "$dir"
  sleep 2  # start-up work (first command poll, thread starts) is not idle time
  echo "load=$(load1)" >"$dir/result"
  local s0 s1 p u _
  s0=$(ticks "$svc_pid")
  sleep "$idle_secs"
  s1=$(ticks "$svc_pid")
  read -r p u _ <<<"$(mem_kib "$svc_pid")"
  {
    echo "idle_cpu=$(awk -v t=$((s1 - s0)) -v s="$idle_secs" -v hz="$hz" 'BEGIN {printf "%.2f", 100 * t / hz / s}')"
    echo "idle_ticks=$((s1 - s0))"
    echo "hwm_kib=$(hwm_kib "$svc_pid")"
    echo "pss_kib=$p"
    echo "priv_kib=$u"
    echo "threads=$(awk '/^Threads:/ {print $2}' "/proc/$svc_pid/status")"
  } >>"$dir/result"
  stop "$svc_pid"
  # Before its first frame the simulator ends only on a second interrupt.
  kill -TERM "$sim_pid" 2>/dev/null || true
  sleep 0.2
  stop "$sim_pid"
}

# Line rate: the realistic mix, every byte the terminals send paced to the line.
measure_l() {  # dir
  local dir=$1
  mkdir -p "$dir"
  bash scripts/test-db.sh reload >/dev/null
  # Key reports get the database's reply frame, one per terminal address.
  local i values=()
  for i in $(seq 0 $((terminals - 1))); do values+=("($i, '7E04$(printf %02X "$i")100000')"); done
  sql -e "INSERT INTO button_reply (addr, reply) VALUES $(IFS=,; echo "${values[*]}")"
  echo "load=$(load1)" >"$dir/result"
  start_sim "$dir" "$line_mix" --duration "$secs" --line-baud "$line_baud" --bits-per-byte "$line_bits"
  start_service "$dir"
  wait_first_frame
  echo "intruders=$(pty_intruders "$sim_pty" "$svc_pid")" >>"$dir/result"
  follow_load "$dir" "$sim_pid" "$svc_pid"
  stop "$svc_pid"
  echo "rows=$(sql -e 'SELECT COUNT(*) FROM weight_log')" >>"$dir/result"
  sim_results "$dir"
}

# The fleet: `fleet` services on their own ptys against the one server, then
# as many groups of direct callers. All simulators start their first frame at
# the same moment, after every service has opened its line.
measure_f() {  # dir
  local dir=$1
  mkdir -p "$dir"
  bash scripts/test-db.sh reload >/dev/null
  echo "load=$(load1)" >"$dir/result"
  fleet_host() { echo "$HAV_DB_HOST"; }
  # Net of the reading's own connection.
  fleet_connections() { echo $(($(db_status Connections) - 1)); }
  fleet_server_ticks() { ticks "$(db_pid)"; }
  fleet_rows() { sql -e 'SELECT COUNT(*) FROM weight_log'; }
  run_fleet "$dir"
  direct_fleet "$dir"
}

# The fleet's services against the hooks fleet_host (service i's Host),
# fleet_connections (connections the server side counts), fleet_server_ticks
# and fleet_rows.
run_fleet() {  # dir
  local dir=$1 i t_start delay_ms sims=() svcs=()
  t_start=$(now)
  local total_ms=$((start_delay_ms + 800 * fleet))
  for i in $(seq "$fleet"); do
    mkdir -p "$dir/s$i"
    delay_ms=$(awk -v t="$total_ms" -v e="$(since "$t_start")" 'BEGIN {d = t - 1000 * e; printf "%d", (d > 0 ? d : 0)}')
    start_sim "$dir/s$i" weight --duration "$secs" --start-delay-ms "$delay_ms" --seed "$i"
    svc_host=$(fleet_host "$i") start_service "$dir/s$i"
    sims+=("$sim_pid")
    svcs+=("$svc_pid")
  done
  sleep "$(awk -v t="$total_ms" -v e="$(since "$t_start")" 'BEGIN {d = t / 1000 - e + 0.1; print (d > 0 ? d : 0)}')"
  local c0 c1 m0 m1 s0=0 s1=0 t0 p alive
  c0=$(fleet_connections)
  m0=$(fleet_server_ticks)
  for p in "${svcs[@]}"; do s0=$((s0 + $(ticks "$p"))); done
  t0=$(now)
  m1=$m0 s1=$s0
  while :; do
    alive=0
    for p in "${sims[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    m1=$(fleet_server_ticks)
    s1=0
    for p in "${svcs[@]}"; do s1=$((s1 + $(ticks "$p"))); done
    sleep 0.2
  done
  local wall
  wall=$(since "$t0")
  c1=$(fleet_connections)
  for p in "${sims[@]}"; do wait "$p" || true; forget "$p"; done
  for p in "${svcs[@]}"; do stop "$p"; done
  local acked=0 records=0 active=0 lost=0 mism=0
  for i in $(seq "$fleet"); do
    acked=$((acked + $(json "$dir/s$i/sim.json" replies)))
    records=$((records + $(json "$dir/s$i/sim.json" weight_records)))
    lost=$((lost + $(json "$dir/s$i/sim.json" lost)))
    mism=$((mism + $(json "$dir/s$i/sim.json" mismatches)))
    active=$(awk -v a="$active" -v b="$(json "$dir/s$i/sim.json" active_s)" 'BEGIN {print a + b}')
  done
  {
    echo "rows=$(fleet_rows)"
    echo "acked_reports=$acked"
    echo "acked_records=$records"
    echo "lost=$lost"
    echo "mismatches=$mism"
    echo "active_s=$(awk -v a="$active" -v n="$fleet" 'BEGIN {printf "%.3f", a / n}')"
    echo "wall_s=$wall"
    echo "connects=$((c1 - c0))"
    echo "db_ticks=$((m1 - m0))"
    echo "svc_ticks=$((s1 - s0))"
  } >>"$dir/result"
}

# The same count of direct caller groups as the fleet, each with its own pool.
direct_fleet() {  # dir
  local dir=$1 i c0 c1 m0 m1 t0 p alive wall
  bash scripts/test-db.sh reload >/dev/null
  echo "direct_load=$(load1)" >>"$dir/result"
  local dpids=() reports=0 elapsed=0 dconn=0 errors=0
  c0=$(db_status Connections)
  m0=$(ticks "$(db_pid)")
  t0=$(now)
  for i in $(seq "$fleet"); do
    "$bin/bench/bench_direct_calls" --threads "$terminals" --seconds "$secs" --pool \
      ${BENCH_MAX_IDLE:+--max-idle "$BENCH_MAX_IDLE"} >"$dir/direct$i.json" &
    dpids+=("$!")
    pids+=("$!")
  done
  m1=$m0
  while :; do
    alive=0
    for p in "${dpids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    m1=$(ticks "$(db_pid)")
    sleep 0.2
  done
  wall=$(since "$t0")
  c1=$(db_status Connections)
  for p in "${dpids[@]}"; do wait "$p" || die "bench_direct_calls failed"; forget "$p"; done
  for i in $(seq "$fleet"); do
    reports=$((reports + $(json "$dir/direct$i.json" reports)))
    errors=$((errors + $(json "$dir/direct$i.json" errors)))
    dconn=$((dconn + $(json "$dir/direct$i.json" connects)))
    elapsed=$(awk -v a="$elapsed" -v b="$(json "$dir/direct$i.json" elapsed_s)" 'BEGIN {print a + b}')
  done
  {
    echo "d_reports=$reports"
    echo "d_errors=$errors"
    echo "d_elapsed_s=$(awk -v a="$elapsed" -v n="$fleet" 'BEGIN {printf "%.3f", a / n}')"
    echo "d_wall_s=$wall"
    echo "d_connects=$((c1 - c0 - 1))"
    echo "d_db_ticks=$((m1 - m0))"
  } >>"$dir/result"
}

# The fleet against the three-node Galera cluster (scripts/test-galera.sh):
# service i lists the nodes starting from node i mod 3, so the fleet's
# connections spread over the cluster; BENCH_GALERA_LISTS=0 gives each
# service its first node only.
galera_sql() {  # host:port sql...
  local hp=$1
  shift
  mariadb --no-defaults -N -B -h"${hp%:*}" -P"${hp#*:}" -u"$HAV_GALERA_USER" -p"$HAV_GALERA_PASSWORD" \
    "$HAV_GALERA_NAME" "$@"
}
measure_g() {  # dir
  local dir=$1
  mkdir -p "$dir"
  local nodes
  IFS=, read -r -a nodes <<<"$HAV_GALERA_HOSTS"
  galera_sql "${nodes[0]}" -e "TRUNCATE weight_log"
  echo "load=$(load1)" >"$dir/result"
  fleet_host() {
    local k n=${#nodes[@]} list=()
    for k in $(seq 0 $((n - 1))); do list+=("${nodes[$(((k + $1 - 1) % n))]}"); done
    [[ "${BENCH_GALERA_LISTS:-1}" == 1 ]] || list=("${list[0]}")
    local IFS=,
    echo "${list[*]}"
  }
  fleet_connections() {
    local hp sum=0
    for hp in "${nodes[@]}"; do
      sum=$((sum + $(galera_sql "$hp" -e "SHOW GLOBAL STATUS LIKE 'Connections'" | awk '{print $2}') - 1))
    done
    echo "$sum"
  }
  fleet_server_ticks() {
    local n sum=0
    for n in 1 2 3; do sum=$((sum + $(ticks "$(cat "$HAV_GALERA_DIR/node$n/launched.pid")"))); done
    echo "$sum"
  }
  # Causal read: the node first applies all the cluster has committed.
  fleet_rows() { galera_sql "${nodes[1]}" -e "SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM weight_log"; }
  run_fleet "$dir"
}

# The armhf build under qemu-arm: clock requests against havsim, weight
# reports against the direct callers with the pool policy, all emulated.
armhf_ready() {
  command -v qemu-arm >/dev/null && [[ -e /usr/lib/arm-linux-gnueabihf/libmariadb.so.3 ]] &&
    [[ -e /lib/ld-linux-armhf.so.3 ]]
}
measure_q() {  # run
  local r=$1
  emu=(qemu-arm)
  bin=$armhf_build
  measure_c "$work/qc$r"
  measure_a "$work/qa$r"
  measure_b "$work/qb$r" --pool ${BENCH_MAX_IDLE:+--max-idle "$BENCH_MAX_IDLE"}
  emu=()
  bin=$build
}

# ---------------------------------------------------------------- the table
get() { sed -n "s/^$2=//p" "$work/$1/result" 2>/dev/null; }  # part key
# Every run's value of an expression over a part's results, joined by " / ".
# The expression sees the results as v["key"] and the clock tick rate as hz.
each() {  # part awk-expression-over-keys printf-format
  local part=$1 expr=$2 fmt=$3 r out=()
  for r in $(seq "$runs"); do
    [[ -f "$work/$part$r/result" ]] || continue
    out+=("$(awk -F= -v fmt="$fmt" -v hz="$hz" "{v[\$1] = \$2} END {printf fmt, $expr}" "$work/$part$r/result")")
  done
  local IFS=/
  echo "${out[*]}" | sed 's|/| / |g'
}
loads() { each "$1" 'v["load"]' '%s'; }
val() {  # part-and-run expression
  [[ -f "$work/$1/result" ]] || return 0
  awk -F= -v hz="$hz" "{v[\$1] = \$2} END {print $2}" "$work/$1/result"
}
# Every run's ratio of an expression over one part's results to one over another's.
ratio() {  # part-a expr-a part-b expr-b
  local r out=() a b
  for r in $(seq "$runs"); do
    a=$(val "$1$r" "$2")
    b=$(val "$3$r" "$4")
    [[ -n "$a" && -n "$b" ]] && out+=("$(awk -v a="$a" -v b="$b" 'BEGIN {if (b + 0 != 0) printf "%.2f", a / b; else printf "-"}')")
  done
  local IFS=/
  echo "${out[*]}" | sed 's|/| / |g'
}
# Every run's pair of values from two parts, "a, b".
pair() {  # part-a expr-a part-b expr-b
  local r out=() a b
  for r in $(seq "$runs"); do
    a=$(val "$1$r" "$2")
    b=$(val "$3$r" "$4")
    [[ -n "$a" || -n "$b" ]] && out+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.0f, %.0f", a, b}')")
  done
  local IFS=/
  echo "${out[*]}" | sed 's|/| / |g'
}
row() { printf '| %-4s | %-60s | %-34s | %-11s | %-16s |\n' "$@"; }

# Expressions over the results.
rate_a='v["acked_reports"] / v["active_s"]'
rate_b='v["reports"] / v["elapsed_s"]'
us_svc_report='1e6 * v["svc_ticks"] / hz / v["acked_reports"]'
us_db_report='1e6 * v["db_ticks"] / hz / v["acked_reports"]'
us_client_report='1e6 * v["client_ticks"] / hz / v["reports"]'
us_db_direct='1e6 * v["db_ticks"] / hz / v["reports"]'
us_svc_frame='1e6 * v["svc_ticks"] / hz / v["frames"]'
us_sim_frame='1e6 * v["sim_ticks"] / hz / v["frames"]'
mem='sprintf("%.1f, %.1f, %.1f", v["pss_kib"] / 1024, v["priv_kib"] / 1024, v["hwm_kib"] / 1024)'
rows_eq='v["rows"] "=" v["acked_records"] (v["rows"] == v["acked_records"] ? " ok" : " DIFFER")'
# A key report stores its reading too.
rows_eq_key='v["rows"] "=" v["acked_records"] "+" v["key_n"] (v["rows"] == v["acked_records"] + v["key_n"] ? " ok" : " DIFFER")'
lost='v["retrans"] "," v["lost"] "," v["mismatches"]'

print_table() {
  echo
  [[ -n "${BENCH_SERVICE:-}" ]] && echo "service binary: $BENCH_SERVICE"
  [[ -n "${BENCH_MAX_IDLE:-}" ]] && echo "services with MaxIdleConns = $BENCH_MAX_IDLE"
  echo "Havrolin COM end to end: $framing framing, $terminals terminals, ${secs} s per load, idle ${idle_secs} s," \
    "$runs run(s), $(nproc) cores, $(uname -m); values of several runs are listed in run order"
  row part measure "value" target "load avg (1 min)"
  row ---- "------------------------------------------------------------" "----------------------------------" "-----------" "----------------"
  if [[ "$only" == *a* ]]; then
    row a "weight reports stored+acknowledged /s (service)" "$(each a "$rate_a" '%.0f')" "" "$(loads a)"
    row a "  readings/s stored" "$(each a 'v["acked_records"] / v["active_s"]' '%.0f')" "" ""
    row a "  rows in weight_log = readings acknowledged" "$(each a "$rows_eq" '%s')" "equal" ""
    row a "  retransmitted / lost / mismatched frames" "$(each a "$lost" '%s')" "lost 0" ""
    row a "  DB connections opened /s by the service" "$(each a 'v["connects"] / v["active_s"]' '%.0f')" "" ""
    row a "  DB connections in use (avg, max)" "$(each a 'v["conn_avg"] "," v["conn_max"]' '%s')" "" ""
    row a "  CPU % of a core: service, mariadbd, havsim" "$(each a 'v["svc_cpu"] "," v["db_cpu"] "," v["sim_cpu"]' '%s')" "" ""
    row a "  service CPU per report (us)" "$(each a "$us_svc_report" '%.0f')" "" ""
    row a "  mariadbd CPU per report (us)" "$(each a "$us_db_report" '%.0f')" "" ""
  fi
  if [[ "$only" == *b* ]]; then
    row b "direct Connector/C reports/s ($terminals callers, kept conn.)" "$(each b "$rate_b" '%.0f')" "" "$(loads b)"
    row b "  readings/s stored" "$(each b 'v["records"] / v["elapsed_s"]' '%.0f')" "" ""
    row b "  rows in weight_log = calls made" \
      "$(each b 'v["rows"] "=" v["records"] (v["rows"] == v["records"] ? " ok" : " DIFFER")' '%s')" "equal" ""
    row b "  CPU % of a core: mariadbd, callers" "$(each b 'v["db_cpu"] "," v["client_cpu"]' '%s')" "" ""
    row b "  callers' CPU per report (us)" "$(each b "$us_client_report" '%.0f')" "" ""
    row b2 "  same, new connection for the service's share" \
      "$(each b2_ 'sprintf("%.0f (%.0f%% new)", v["reports"] / v["elapsed_s"], 100 * v["share"])' '%s')" "" "$(loads b2_)"
    row bp "direct, one pool: 200 open, ${BENCH_MAX_IDLE:-5} idle, 5 s lifetime" "$(each bp "$rate_b" '%.0f')" "" "$(loads bp)"
    row bp "  rows in weight_log = calls made" \
      "$(each bp 'v["rows"] "=" v["records"] (v["rows"] == v["records"] ? " ok" : " DIFFER")' '%s')" "equal" ""
    row bp "  connections opened /s" "$(each bp 'v["connects"] / v["elapsed_s"]' '%.0f')" "" ""
    row bp "  CPU % of a core: mariadbd, callers" "$(each bp 'v["db_cpu"] "," v["client_cpu"]' '%s')" "" ""
    row bp "  callers' CPU per report (us)" "$(each bp "$us_client_report" '%.0f')" "" ""
    row bp "  mariadbd CPU per report (us)" "$(each bp "$us_db_direct" '%.0f')" "" ""
  fi
  if [[ "$only" == *a* && "$only" == *b* ]]; then
    row a/b "service / direct reports/s, kept connections" "$(ratio a "$rate_a" b "$rate_b")" "" ""
    row a/bp "service / direct reports/s, same pool policy" "$(ratio a "$rate_a" bp "$rate_b")" ">= 0.9" ""
    row a/bp "service / direct CPU per report, same pool policy" \
      "$(ratio a "$us_svc_report" bp "$us_client_report")" "<= 1.5" ""
  fi
  if [[ "$only" == *c* ]]; then
    row c "clock requests answered /s (pty)" "$(each c 'v["replies"] / v["active_s"]' '%.0f')" ">= 20000" "$(loads c)"
    row c "  reply latency p50, p99 (ms)" "$(each c 'v["p50"] "," v["p99"]' '%s')" "" ""
    row c "  retransmitted / lost / mismatched frames" "$(each c "$lost" '%s')" "lost 0" ""
    row c "  CPU % of a core: service, havsim" "$(each c 'v["svc_cpu"] "," v["sim_cpu"]' '%s')" "" ""
    row c "  CPU per frame (us): service, havsim" \
      "$(each c 'sprintf("%.1f, %.1f", '"$us_svc_frame"', '"$us_sim_frame"')' '%s')" "" ""
    row c "  service / havsim CPU per frame" "$(ratio c "$us_svc_frame" c "$us_sim_frame")" "<= 2" ""
  fi
  if [[ "$only" == *l* ]]; then
    row l "line rate: frames/s ($line_baud baud, $line_bits bits/byte)" "$(each l 'v["frames"] / v["active_s"]' '%.0f')" "" "$(loads l)"
    row l "  line busy (bytes sent x bits / baud / time, %)" \
      "$(each l "100 * v[\"bytes\"] * $line_bits / $line_baud / v[\"active_s\"]" '%.0f')" "" ""
    row l "  mix $line_mix" "" "" ""
    row l "  weight: replies, p50, p99 (ms)" "$(each l 'v["weight_n"] "," v["weight_p50"] "," v["weight_p99"]' '%s')" "p99 < 5" ""
    row l "  key: replies, p50, p99 (ms)" "$(each l 'v["key_n"] "," v["key_p50"] "," v["key_p99"]' '%s')" "" ""
    row l "  clock: replies, p50, p99 (ms)" "$(each l 'v["clock_n"] "," v["clock_p50"] "," v["clock_p99"]' '%s')" "p99 < 2" ""
    row l "  rows in weight_log = readings + key reports answered" "$(each l "$rows_eq_key" '%s')" "equal" ""
    row l "  retransmitted / lost / mismatched frames" "$(each l "$lost" '%s')" "lost 0" ""
    row l "  CPU % of a core: service, mariadbd, havsim" "$(each l 'v["svc_cpu"] "," v["db_cpu"] "," v["sim_cpu"]' '%s')" "" ""
    row l "  service CPU per frame (us)" "$(each l "$us_svc_frame" '%.0f')" "" ""
  fi
  if [[ "$only" == *d* ]]; then
    row d "idle service CPU % of one core (${idle_secs} s)" "$(each d 'v["idle_cpu"]' '%s')" "< 0.2" "$(loads d)"
    row d "  idle PSS, private, RSS (MiB), threads" "$(each d "$mem \",\" v[\"threads\"]" '%s')" "" ""
  fi
  local p
  for p in a c l; do
    [[ "$only" == *$p* ]] && row d "peak PSS, private, RSS (MiB) under load $p" "$(each $p "$mem" '%s')" "<6, <2, -" ""
  done
  if [[ "$only" == *f* ]]; then
    row f "fleet: $fleet services x $terminals terminals, reports/s (sum)" "$(each f "$rate_a" '%.0f')" "" "$(loads f)"
    row f "  rows in weight_log = readings acknowledged" "$(each f "$rows_eq" '%s')" "equal" ""
    row f "  lost / mismatched frames" "$(each f 'v["lost"] "," v["mismatches"]' '%s')" "lost 0" ""
    row f "  $fleet x $terminals direct callers (pool policy), reports/s" \
      "$(each f 'v["d_reports"] / v["d_elapsed_s"]' '%.0f')" "" "$(each f 'v["direct_load"]' '%s')"
    row f "  service / direct reports/s" "$(ratio f "$rate_a" f 'v["d_reports"] / v["d_elapsed_s"]')" "" ""
    row f "  connections opened /s: services, direct" \
      "$(each f 'sprintf("%.0f, %.0f", v["connects"] / v["wall_s"], v["d_connects"] / v["d_wall_s"])' '%s')" "" ""
    row f "  mariadbd CPU per report (us): services, direct" \
      "$(each f 'sprintf("%.0f, %.0f", 1e6 * v["db_ticks"] / hz / v["acked_reports"], 1e6 * v["d_db_ticks"] / hz / v["d_reports"])' '%s')" "" ""
    [[ "$only" == *a* ]] && row f "  fleet / single service (a): mariadbd CPU per report" \
      "$(ratio f "$us_db_report" a "$us_db_report")" "<= 1" ""
    row f "  service CPU per report (us, all services)" "$(each f "$us_svc_report" '%.0f')" "" ""
  fi
  if [[ "$only" == *g* ]]; then
    row g "fleet: $fleet services against 3 Galera nodes, reports/s (sum)" "$(each g "$rate_a" '%.0f')" "" "$(loads g)"
    row g "  rows in weight_log = readings acknowledged" "$(each g "$rows_eq" '%s')" "equal" ""
    row g "  lost / mismatched frames" "$(each g 'v["lost"] "," v["mismatches"]' '%s')" "lost 0" ""
    row g "  connections opened /s per service" \
      "$(each g "sprintf(\"%.1f\", v[\"connects\"] / v[\"wall_s\"] / $fleet)" '%s')" "" ""
    [[ "$only" == *f* ]] && row g "  cluster / single server (f): reports/s" "$(ratio g "$rate_a" f "$rate_a")" "" ""
    row g "  mariadbd CPU per report (us, 3 nodes)" "$(each g "$us_db_report" '%.0f')" "" ""
  fi
  if [[ "$only" == *q* ]]; then
    row q "armhf/qemu-arm: CPU per clock request (us): service, havsim" \
      "$(each qc 'sprintf("%.0f, %.0f", '"$us_svc_frame"', '"$us_sim_frame"')' '%s')" "" "$(loads qc)"
    row q "  service / havsim CPU per frame" "$(ratio qc "$us_svc_frame" qc "$us_sim_frame")" "<= 2" ""
    row q "  CPU per weight report (us): service, direct (pool)" \
      "$(pair qa "$us_svc_report" qb "$us_client_report")" "" "$(loads qa)"
    row q "  service / direct CPU per report" "$(ratio qa "$us_svc_report" qb "$us_client_report")" "<= 1.5" ""
    row q "  reports/s: service, direct" "$(pair qa "$rate_a" qb "$rate_b")" "" ""
    row q "  rows = readings acknowledged; lost" "$(each qa "$rows_eq"' ";" v["lost"]' '%s')" "" ""
  fi
  local f
  for f in "$work"/*/result; do
    grep -q '^intruders=.' "$f" &&
      echo "WARNING: other processes held the pty in $(basename "$(dirname "$f")"): $(sed -n 's/^intruders=//p' "$f")"
  done
  return 0
}

# ---------------------------------------------------------------- main
if [[ "$only" == *q* ]] && ! armhf_ready; then
  log "q skipped: qemu-arm or the armhf client library is not installed"
  only=${only//q/}
fi
log "building (${build#"$root"/})"
if [[ "${BENCH_SKIP_DEPS:-0}" != 1 ]]; then bash scripts/install-deps.sh; fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHAV_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target havrolincom havsim bench_direct_calls >/dev/null
if [[ "$only" == *q* ]]; then
  log "building the armhf service, simulator and baseline (${armhf_build#"$root"/})"
  cmake -S "$root" -B "$armhf_build" --toolchain "$root/cmake/armhf-toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DHAV_BENCH=ON -DHAV_TESTS=OFF >/dev/null
  cmake --build "$armhf_build" -j2 --target havrolincom havsim bench_direct_calls >/dev/null
fi

log "private MariaDB on 127.0.0.1:$HAV_DB_PORT ($HAV_DB_DIR)"
bash scripts/test-db.sh start >/dev/null
eval "$(bash scripts/test-db.sh env)"
if [[ "$only" == *g* ]]; then
  log "private Galera cluster ($HAV_GALERA_DIR)"
  bash scripts/test-galera.sh start
  eval "$(bash scripts/test-galera.sh env)"
fi

for r in $(seq "$runs"); do
  if [[ "$only" == *a* ]]; then log "run $r: a, weight reports through the service"; measure_a "$work/a$r"; fi
  if [[ "$only" == *b* ]]; then
    log "run $r: b, direct calls"
    measure_b "$work/b$r"
    # The same calls paying the service's connection turnover: the share of
    # its reports that ran on a newly opened connection in run a.
    share=$(awk -F= '{v[$1]=$2} END {if (v["acked_reports"] > 0) printf "%.3f", v["connects"] / v["acked_reports"]}' \
      "$work/a$r/result" 2>/dev/null || true)
    if [[ -n "$share" ]]; then
      awk -v s="$share" 'BEGIN {exit !(s > 1)}' && share=1
      measure_b "$work/b2_$r" --reconnect-share "$share"
      echo "share=$share" >>"$work/b2_$r/result"
    fi
    log "run $r: bp, direct calls through one pool with the service's limits"
    measure_b "$work/bp$r" --pool ${BENCH_MAX_IDLE:+--max-idle "$BENCH_MAX_IDLE"}
  fi
  if [[ "$only" == *c* ]]; then log "run $r: c, clock requests"; measure_c "$work/c$r"; fi
  if [[ "$only" == *l* ]]; then log "run $r: l, the mix at the line rate"; measure_l "$work/l$r"; fi
  if [[ "$only" == *d* ]]; then log "run $r: d, idle for ${idle_secs} s"; measure_d "$work/d$r"; fi
  if [[ "$only" == *f* ]]; then log "run $r: f, a fleet of $fleet services"; measure_f "$work/f$r"; fi
  if [[ "$only" == *g* ]]; then log "run $r: g, the fleet against the Galera cluster"; measure_g "$work/g$r"; fi
  if [[ "$only" == *q* ]]; then log "run $r: q, armhf under qemu-arm"; measure_q "$r"; fi
done
print_table
