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
#   c  clock requests per second through the pseudo-terminal, with the reply
#      latency p50/p99 the simulator measured;
#   d  the idle service's CPU over BENCH_IDLE_SECONDS, and its peak RSS under
#      loads a and c.
# Knobs (environment):
#   BENCH_SECONDS=20        length of each load
#   BENCH_IDLE_SECONDS=30   length of the idle measurement
#   BENCH_RUNS=1            repeat every measurement; the table lists each run
#   BENCH_FRAMING=api       api or plain
#   BENCH_ONLY=abcd         the parts to run
#   BENCH_BUILD_DIR=build-bench   BENCH_KEEP=1 keeps the work directory
#   BENCH_SKIP_DEPS=1       skip scripts/install-deps.sh   BENCH_KEEP_DB=1 leaves the server running
#   BENCH_SERVICE=path      run that havrolincom instead of the one built here
#                           (an A/B comparison against another commit's build)
#   BENCH_EXTRA_INI=text    appended to the service's app.ini (for example a
#                           [metrics] section; a build without it ignores it)
#   HAV_DB_DIR/HAV_DB_PORT  the private server (default /tmp/havrolin-benchdb, 33308)
# The load average (1 min) before each measurement is shown beside it: the
# machine is shared, and the figures move with it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
secs=${BENCH_SECONDS:-20}
idle_secs=${BENCH_IDLE_SECONDS:-30}
runs=${BENCH_RUNS:-1}
framing=${BENCH_FRAMING:-api}
only=${BENCH_ONLY:-abcd}
build=${BENCH_BUILD_DIR:-$root/build-bench}
terminals=30
start_delay_ms=2500

export HAV_DB_DIR=${HAV_DB_DIR:-/tmp/havrolin-benchdb} HAV_DB_PORT=${HAV_DB_PORT:-33308}
export HAV_DB_TEST_NAME=${HAV_DB_TEST_NAME:-havrolin_bench} HAV_DB_TEST_USER=${HAV_DB_TEST_USER:-havrolin_bench}
export HAV_DB_TEST_PASSWORD=${HAV_DB_TEST_PASSWORD:-havrolin-bench-pw}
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
pct() { awk -v t="$1" -v s="$2" -v hz="$hz" 'BEGIN {printf "%.1f", (s > 0) ? 100 * t / hz / s : 0}'; }  # ticks seconds

sql() { mariadb --no-defaults -N -B -h127.0.0.1 -P"$HAV_DB_PORT" -u"$HAV_DB_USER" -p"$HAV_DB_PASSWORD" "$HAV_DB_NAME" "$@"; }
db_status() { sql -e "SHOW GLOBAL STATUS LIKE '$1'" | awk '{print $2}'; }
db_pid() { cat "$HAV_DB_DIR/mysqld.pid"; }

json() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" "$1"; }  # a number field of a one-line JSON file
p_ms() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" <<<"$(grep -o '"latency_ms":{[^}]*}' "$1")"; }

# Starts havsim on a new pty; sets sim_pid and sim_pty.
start_sim() {  # dir mix [extra havsim options...]
  local dir=$1 mix=$2
  shift 2
  local api=()
  [[ "$framing" == api ]] && api=(--api)
  "$build/tools/havsim" --pty "${api[@]}" --terminals "$terminals" --rate 0 --mix "$mix" \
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
  cp "${BENCH_SERVICE:-$build/havrolincom}" "$dir/havrolincom"
  cat >"$dir/conf/app.ini" <<INI
; written by bench/e2e_bench.sh
[server]
UseAPI = $use_api
SendRoute = 5000
[database]
User = $HAV_DB_USER
Password = \`$HAV_DB_PASSWORD\`
Host = $HAV_DB_HOST
Name = $HAV_DB_NAME
Showlog = false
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
  (cd "$dir" && exec ./havrolincom >console.out 2>console.err) &
  svc_pid=$!
  pids+=("$svc_pid")
  local _
  for _ in $(seq 100); do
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

measure_a() {  # dir
  local dir=$1
  mkdir -p "$dir"
  bash scripts/test-db.sh reload >/dev/null
  echo "load=$(load1)" >"$dir/result"
  start_sim "$dir" weight --duration "$secs"
  start_service "$dir"
  wait_first_frame
  echo "intruders=$(pty_intruders "$sim_pty" "$svc_pid")" >>"$dir/result"
  local c0 s0 m0 sim0
  c0=$(db_status Connections)
  s0=$(ticks "$svc_pid")
  m0=$(ticks "$(db_pid)")
  sim0=$(ticks "$sim_pid")
  sample_connections "$sim_pid" "$dir/threads" &
  local sampler=$!
  local t0
  t0=$(now)
  local s1=$s0 m1=$m0 sim1=$sim0
  while kill -0 "$sim_pid" 2>/dev/null; do
    s1=$(ticks "$svc_pid")
    m1=$(ticks "$(db_pid)")
    sim1=$(ticks "$sim_pid" 2>/dev/null || echo "$sim1")
    sleep 0.2
  done
  wait "$sim_pid" || true
  forget "$sim_pid"
  wait "$sampler" 2>/dev/null || true
  local wall
  wall=$(since "$t0")
  local c1 samples
  c1=$(db_status Connections)
  samples=$(wc -l <"$dir/threads")
  {
    echo "hwm_kib=$(hwm_kib "$svc_pid")"
    echo "svc_cpu=$(pct $((s1 - s0)) "$wall")"
    echo "db_cpu=$(pct $((m1 - m0)) "$wall")"
    echo "sim_cpu=$(pct $((sim1 - sim0)) "$wall")"
    # Connections opened by the service: the status reads and samples open one each.
    echo "connects=$((c1 - c0 - 1 - samples))"
    echo "conn_max=$(sort -n "$dir/threads" | tail -1)"
    echo "conn_avg=$(awk '{s += $1} END {printf "%.1f", NR ? s / NR : 0}' "$dir/threads")"
  } >>"$dir/result"
  stop "$svc_pid"
  {
    echo "rows=$(sql -e 'SELECT COUNT(*) FROM weight_log')"
    echo "acked_reports=$(json "$dir/sim.json" replies)"
    echo "acked_records=$(json "$dir/sim.json" weight_records)"
    echo "active_s=$(json "$dir/sim.json" active_s)"
    echo "retrans=$(json "$dir/sim.json" retransmissions)"
    echo "lost=$(json "$dir/sim.json" lost)"
    echo "mismatches=$(json "$dir/sim.json" mismatches)"
  } >>"$dir/result"
}

measure_b() {  # dir [bench_direct_calls options...]
  local dir=$1
  shift
  mkdir -p "$dir"
  bash scripts/test-db.sh reload >/dev/null
  echo "load=$(load1)" >"$dir/result"
  "$build/bench/bench_direct_calls" --threads "$terminals" --seconds "$secs" "$@" >"$dir/direct.json" &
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
    echo "reports=$(json "$dir/direct.json" reports)"
    echo "records=$(json "$dir/direct.json" records)"
    echo "errors=$(json "$dir/direct.json" errors)"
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
  local s0 sim0 t0
  t0=$(now)
  s0=$(ticks "$svc_pid")
  sim0=$(ticks "$sim_pid")
  local s1=$s0 sim1=$sim0
  while kill -0 "$sim_pid" 2>/dev/null; do
    s1=$(ticks "$svc_pid")
    sim1=$(ticks "$sim_pid" 2>/dev/null || echo "$sim1")
    sleep 0.2
  done
  wait "$sim_pid" || true
  forget "$sim_pid"
  local wall
  wall=$(since "$t0")
  {
    echo "hwm_kib=$(hwm_kib "$svc_pid")"
    echo "svc_cpu=$(pct $((s1 - s0)) "$wall")"
    echo "sim_cpu=$(pct $((sim1 - sim0)) "$wall")"
    echo "replies=$(json "$dir/sim.json" replies)"
    echo "active_s=$(json "$dir/sim.json" active_s)"
    echo "p50=$(p_ms "$dir/sim.json" p50)"
    echo "p99=$(p_ms "$dir/sim.json" p99)"
    echo "retrans=$(json "$dir/sim.json" retransmissions)"
    echo "lost=$(json "$dir/sim.json" lost)"
    echo "mismatches=$(json "$dir/sim.json" mismatches)"
  } >>"$dir/result"
  stop "$svc_pid"
}

measure_d() {  # dir
  local dir=$1
  mkdir -p "$dir"
  # The simulator only holds the line: its one frame comes after the measurement.
  start_sim "$dir" clock --frames 1 --start-delay-ms $(((idle_secs + 60) * 1000))
  start_service "$dir"
  sleep 2  # start-up work (first command poll, thread starts) is not idle time
  echo "load=$(load1)" >"$dir/result"
  local s0 s1
  s0=$(ticks "$svc_pid")
  sleep "$idle_secs"
  s1=$(ticks "$svc_pid")
  {
    echo "idle_cpu=$(awk -v t=$((s1 - s0)) -v s="$idle_secs" -v hz="$hz" 'BEGIN {printf "%.2f", 100 * t / hz / s}')"
    echo "idle_ticks=$((s1 - s0))"
    echo "hwm_kib=$(hwm_kib "$svc_pid")"
    echo "threads=$(awk '/^Threads:/ {print $2}' "/proc/$svc_pid/status")"
  } >>"$dir/result"
  stop "$svc_pid"
  # Before its first frame the simulator ends only on a second interrupt.
  kill -TERM "$sim_pid" 2>/dev/null || true
  sleep 0.2
  stop "$sim_pid"
}

# ---------------------------------------------------------------- the table
get() { sed -n "s/^$2=//p" "$work/$1/result" 2>/dev/null; }  # part key
# Every run's value of an expression over a part's results, joined by " / ".
each() {  # part awk-expression-over-keys printf-format
  local part=$1 expr=$2 fmt=$3 r out=()
  for r in $(seq "$runs"); do
    [[ -f "$work/$part$r/result" ]] || continue
    out+=("$(awk -F= -v fmt="$fmt" "{v[\$1] = \$2} END {printf fmt, $expr}" "$work/$part$r/result")")
  done
  local IFS=/
  echo "${out[*]}" | sed 's|/| / |g'
}
loads() { each "$1" 'v["load"]' '%s'; }
ratio_ab() {
  local r out=() a b
  for r in $(seq "$runs"); do
    a=$(awk -F= '{v[$1]=$2} END {if (v["active_s"] > 0) print v["acked_reports"] / v["active_s"]}' "$work/a$r/result" 2>/dev/null)
    b=$(awk -F= '{v[$1]=$2} END {if (v["elapsed_s"] > 0) print v["reports"] / v["elapsed_s"]}' "$work/b$r/result" 2>/dev/null)
    [[ -n "$a" && -n "$b" ]] && out+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')")
  done
  local IFS=/
  echo "${out[*]}" | sed 's|/| / |g'
}
row() { printf '| %-4s | %-52s | %-30s | %-13s | %-16s |\n' "$@"; }

print_table() {
  local mib='v["hwm_kib"] / 1024'
  echo
  [[ -n "${BENCH_SERVICE:-}" ]] && echo "service binary: $BENCH_SERVICE"
  echo "Havrolin COM end to end: $framing framing, $terminals terminals, ${secs} s per load, idle ${idle_secs} s," \
    "$runs run(s), $(nproc) cores, $(uname -m); values of several runs are listed in run order"
  row part measure "value" target "load avg (1 min)"
  row ---- "----------------------------------------------------" "------------------------------" "-------------" "----------------"
  if [[ "$only" == *a* ]]; then
    row a "weight reports stored+acknowledged /s (service)" "$(each a 'v["acked_reports"] / v["active_s"]' '%.0f')" "" "$(loads a)"
    row a "  readings/s stored" "$(each a 'v["acked_records"] / v["active_s"]' '%.0f')" "" ""
    row a "  rows in weight_log = readings acknowledged" \
      "$(each a 'v["rows"] "=" v["acked_records"] (v["rows"] == v["acked_records"] ? " ok" : " DIFFER")' '%s')" "equal" ""
    row a "  retransmitted / lost / mismatched frames" "$(each a 'v["retrans"] "," v["lost"] "," v["mismatches"]' '%s')" "lost 0" ""
    row a "  DB connections opened /s by the service" "$(each a 'v["connects"] / v["active_s"]' '%.0f')" "" ""
    row a "  DB connections in use (avg, max)" "$(each a 'v["conn_avg"] "," v["conn_max"]' '%s')" "" ""
    row a "  CPU % of a core: service, mariadbd, havsim" "$(each a 'v["svc_cpu"] "," v["db_cpu"] "," v["sim_cpu"]' '%s')" "" ""
    row a "  service CPU per report (us)" "$(each a '1e4 * v["svc_cpu"] * v["active_s"] / v["acked_reports"]' '%.0f')" "" ""
  fi
  if [[ "$only" == *b* ]]; then
    row b "direct Connector/C reports/s ($terminals callers)" "$(each b 'v["reports"] / v["elapsed_s"]' '%.0f')" "" "$(loads b)"
    row b "  readings/s stored" "$(each b 'v["records"] / v["elapsed_s"]' '%.0f')" "" ""
    row b "  rows in weight_log = calls made" \
      "$(each b 'v["rows"] "=" v["records"] (v["rows"] == v["records"] ? " ok" : " DIFFER")' '%s')" "equal" ""
    row b "  CPU % of a core: mariadbd, callers" "$(each b 'v["db_cpu"] "," v["client_cpu"]' '%s')" "" ""
    row b2 "  same, new connection for the service's share" \
      "$(each b2_ 'sprintf("%.0f (%.0f%% new)", v["reports"] / v["elapsed_s"], 100 * v["share"])' '%s')" "" "$(loads b2_)"
  fi
  [[ "$only" == *a* && "$only" == *b* ]] && row a/b "service / direct" "$(ratio_ab)" ">= 0.9" ""
  if [[ "$only" == *c* ]]; then
    row c "clock requests answered /s (pty)" "$(each c 'v["replies"] / v["active_s"]' '%.0f')" ">= 20000" "$(loads c)"
    row c "  reply latency p50, p99 (ms)" "$(each c 'v["p50"] "," v["p99"]' '%s')" "p99 < 2" ""
    row c "  retransmitted / lost / mismatched frames" "$(each c 'v["retrans"] "," v["lost"] "," v["mismatches"]' '%s')" "lost 0" ""
    row c "  CPU % of a core: service, havsim" "$(each c 'v["svc_cpu"] "," v["sim_cpu"]' '%s')" "" ""
    row c "  service CPU per frame (us)" "$(each c '1e4 * v["svc_cpu"] * v["active_s"] / v["replies"]' '%.0f')" "" ""
  fi
  if [[ "$only" == *d* ]]; then
    row d "idle service CPU % of one core (${idle_secs} s)" "$(each d 'v["idle_cpu"]' '%s')" "< 0.5" "$(loads d)"
    row d "  idle RSS (MiB), threads" "$(each d "$mib \",\" v[\"threads\"]" '%s')" "" ""
  fi
  [[ "$only" == *a* ]] && row d "peak RSS VmHWM under load a (MiB)" "$(each a "$mib" '%.1f')" "< 8" ""
  [[ "$only" == *c* ]] && row d "peak RSS VmHWM under load c (MiB)" "$(each c "$mib" '%.1f')" "< 8" ""
  local f
  for f in "$work"/*/result; do
    grep -q '^intruders=.' "$f" &&
      echo "WARNING: other processes held the pty in $(basename "$(dirname "$f")"): $(sed -n 's/^intruders=//p' "$f")"
  done
  return 0
}

# ---------------------------------------------------------------- main
log "building (${build#"$root"/})"
if [[ "${BENCH_SKIP_DEPS:-0}" != 1 ]]; then bash scripts/install-deps.sh; fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHAV_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target havrolincom havsim bench_direct_calls >/dev/null

log "private MariaDB on 127.0.0.1:$HAV_DB_PORT ($HAV_DB_DIR)"
bash scripts/test-db.sh start >/dev/null
eval "$(bash scripts/test-db.sh env)"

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
  fi
  if [[ "$only" == *c* ]]; then log "run $r: c, clock requests"; measure_c "$work/c$r"; fi
  if [[ "$only" == *d* ]]; then log "run $r: d, idle for ${idle_secs} s"; measure_d "$work/d$r"; fi
done
print_table
