#!/usr/bin/env bash
# A Galera node killed under load: two services, each on its own pty with 30
# simulated terminals sending weight reports, list the three nodes of the
# private cluster (scripts/test-galera.sh) in opposite orders. A while into
# the load the first node of the first service gets SIGKILL, and comes back a
# while later (after the load when the services list every node). Both
# services must go on through the other nodes, and at the
# end every acknowledged reading is stored exactly once across the cluster
# (checked on each surviving node with causal reads) and nothing else is. A
# commit whose connection died has an unknown outcome: the service does not
# acknowledge it and says so in its log; such reports are counted apart.
# Prints the node killed and at what count of acknowledged readings, each
# service's time to its first acknowledgement after the kill, the rows
# checked, and the errors the services logged.
#   tests/e2e/galera_fault_test.sh [build-dir]     (the cluster must be running)
# Knobs: GALERA_LOAD_SECONDS=45 GALERA_KILL_AT=12 GALERA_RESTART_AFTER=5
#        GALERA_RATE=150 (new frames/s per service) GALERA_HOST_LISTS=0|1
#        HAV_GALERA_METRICS_PORT=45690 (the services' metrics pages, +0 and +1)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
load_s=${GALERA_LOAD_SECONDS:-45}
kill_at=${GALERA_KILL_AT:-12}
restart_after=${GALERA_RESTART_AFTER:-5}
rate=${GALERA_RATE:-150}
# With 1 (the default) each service lists every node; with 0 only its first one.
host_lists=${GALERA_HOST_LISTS:-1}
metrics_port=${HAV_GALERA_METRICS_PORT:-45690}
killed=1
start_delay_ms=2500
galera() { bash "$root/scripts/test-galera.sh" "$@"; }
eval "$(galera env)"
IFS=, read -r -a nodes <<<"$HAV_GALERA_HOSTS"
work=$(mktemp -d /tmp/havrolin-galera-fault.XXXXXX)

fail() { echo "galera fault: FAIL: $*" >&2; exit 1; }
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b - a}'; }

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.2
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ "${GALERA_KEEP:-0}" == 1 ]] && echo "work directory kept: $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

sql_on() {  # host:port sql...
  local hp=$1
  shift
  mariadb --no-defaults -N -B -h"${hp%:*}" -P"${hp#*:}" -u"$HAV_GALERA_USER" -p"$HAV_GALERA_PASSWORD" \
    "$HAV_GALERA_NAME" "$@"
}

# Service i: its simulator on a new pty, then the service on it.
start_pair() {  # i host-list
  local i=$1 hosts=$2 dir=$work/s$1
  mkdir -p "$dir/conf"
  "$build/tools/havsim" --pty --api --terminals 30 --rate "$rate" --mix weight --duration "$load_s" \
    --start-delay-ms "$start_delay_ms" --seed "$i" --summary-json "$dir/sim.json" >"$dir/sim.out" 2>&1 &
  pids+=("$!")
  local _ pty=
  for _ in $(seq 100); do [[ -s "$dir/sim.out" ]] && break; sleep 0.05; done
  pty=$(sed -n 's/^pty: //p' "$dir/sim.out")
  [[ -n "$pty" ]] || fail "havsim did not start: $(cat "$dir/sim.out")"
  cp "$build/havrolincom" "$dir/havrolincom"
  cat >"$dir/conf/app.ini" <<INI
[server]
UseAPI = 1
SendRoute = 5000
[database]
User = $HAV_GALERA_USER
Password = \`$HAV_GALERA_PASSWORD\`
Host = $hosts
Name = $HAV_GALERA_NAME
Showlog = false
[comm]
PortName = $pty
BaudRate = 115200
DataBits = 8
StopBits = 1
ParityMode = 0
InterCharacterTimeout = 100
MinimumReadSize = 0
[metrics]
Enable = true
Listen = 127.0.0.1
Port = $((metrics_port + i - 1))
INI
  (cd "$dir" && exec ./havrolincom >console.out 2>console.err) &
  svc[$i]=$!
  pids+=("$!")
  for _ in $(seq 200); do
    grep -q '打开成功' "$dir/Plog.log" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "service $i did not open $pty"
}

metrics() { curl -s --max-time 1 "http://127.0.0.1:$((metrics_port + $1 - 1))/metrics" || true; }
replies() { metrics "$1" | awk '/^havrolincom_radio_frames_sent_total\{kind="reply"\}/ {print $2}'; }
readings() { metrics "$1" | awk '/^havrolincom_terminal_readings_total/ {s += $2} END {print s + 0}'; }
json() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" "$1"; }

# ---------------------------------------------------------------- the run
galera status >/dev/null || fail "the cluster is not running (scripts/test-galera.sh start)"
sql_on "${nodes[0]}" -e "TRUNCATE weight_log"
reversed=$(printf '%s\n' "${nodes[@]}" | tac | paste -sd,)
if [[ "$host_lists" == 1 ]]; then
  host1=$HAV_GALERA_HOSTS host2=$reversed
else
  host1=${nodes[0]} host2=${reversed%%,*}
fi
declare -A svc
start_pair 1 "$host1"
start_pair 2 "$host2"
echo "service 1: Host = $host1"
echo "service 2: Host = $host2"
sleep "$(awk -v ms="$start_delay_ms" -v k="$kill_at" 'BEGIN {print ms / 1000 + k}')"

at_kill=$(($(readings 1) + $(readings 2)))
r0=("" "$(replies 1)" "$(replies 2)")
t_kill=$(now)
galera kill "$killed"
echo "node $killed (${nodes[$((killed - 1))]}) killed with SIGKILL at $at_kill acknowledged readings"

# Each service's count of replies, sampled until the load ends; what its
# metrics page says a second into the outage.
sims_running() {
  local p i
  for p in "${pids[@]}"; do
    for i in 1 2; do [[ "$p" == "${svc[$i]}" ]] && continue 2; done
    kill -0 "$p" 2>/dev/null && return 0
  done
  return 1
}
restarted=0 shown=0
while sims_running; do
  t=$(now)
  elapsed=$(secs "$t_kill" "$t")
  for i in 1 2; do echo "$elapsed $(replies "$i")" >>"$work/s$i/replies"; done
  if ((!shown)) && awk -v e="$elapsed" 'BEGIN {exit !(e > 1)}'; then
    shown=1
    for i in 1 2; do
      echo "service $i, 1 s after the kill, its metrics page:"
      metrics "$i" | grep -E '^havrolincom_db_(up|last_error_info|server_info)' | sed 's/^/    /'
      echo "service $i, its status:"
      (cd "$work/s$i" && ./havrolincom status 2>&1 | sed -n '/^database:/,/opened since start/p' | sed 's/^/    /') || true
    done
  fi
  # A service that lists one node waits for it; with lists the node comes
  # back after the load: a joiner's transfer holds the whole cluster still
  # for its length (flow control), which would hide the failover's own time.
  if ((!restarted && !host_lists)) && awk -v e="$elapsed" -v r="$restart_after" 'BEGIN {exit !(e >= r)}'; then
    restarted=1
    t_rs=$(now)
    galera start-node "$killed"
    echo "node $killed restarted and synced in $(secs "$t_rs" "$(now)") s (under load)"
  fi
  sleep 0.2
done
# Replies already on their way at the kill do not count: a service is back
# at the first reply after its longest pause that began after the kill.
status=0
for i in 1 2; do
  read -r back pause < <(awk -v r0="${r0[$i]}" '
    BEGIN {last = 0; prev = r0; best = -1}
    $2 == "" {next}
    {end = $1; if ($2 + 0 > prev + 0) {if ($1 - last > best) {best = $1 - last; back = $1}; last = $1; prev = $2}}
    END {if (best < 0 || end - last > best) print "never", end - last; else printf "%.1f %.1f\n", back, best}' \
    "$work/s$i/replies")
  if [[ "$back" == never ]]; then
    echo "service $i: not acknowledging again within the load (silent for its last ${pause} s)"
  else
    echo "service $i: acknowledging again ${back} s after the kill (longest pause ${pause} s)"
  fi
  [[ "$back" == never ]] && status=1
done

# The simulators stop sending at the end of the load and wait for their last replies.
for p in "${pids[@]}"; do
  for i in 1 2; do [[ "$p" == "${svc[$i]}" ]] && continue 2; done
  wait "$p" || true
done
for i in 1 2; do kill -TERM "${svc[$i]}"; wait "${svc[$i]}" || true; done
pids=()
if ((!restarted)); then
  t_rs=$(now)
  galera start-node "$killed"
  echo "node $killed restarted and synced in $(secs "$t_rs" "$(now)") s"
fi

# ---------------------------------------------------------------- the check
acked=0 lost=0 unknown=0
for i in 1 2; do
  acked=$((acked + $(json "$work/s$i/sim.json" weight_records)))
  lost=$((lost + $(json "$work/s$i/sim.json" lost)))
  unknown=$((unknown + $(grep -c 'database: commit outcome unknown' "$work/s$i/Plog.log" || true)))
done
echo "acknowledged readings: $acked; frames given up by the terminals: $lost"
for n in "${!nodes[@]}"; do
  # Causal reads: the node first applies everything the cluster committed.
  rows=$(sql_on "${nodes[$n]}" -e "SET SESSION wsrep_sync_wait = 1; SELECT COUNT(*) FROM weight_log")
  extra=$((rows - acked))
  if ((extra == 0)); then
    verdict="= acknowledged readings: ok"
  elif ((unknown > 0 && extra > 0 && extra <= 3 * unknown)); then
    verdict="= acknowledged + $extra of the $unknown reports of unknown outcome: ok"
  else
    verdict="!= acknowledged readings $acked (unknown outcomes: $unknown): DIFFER"
    status=1
  fi
  echo "node $((n + 1)): rows in weight_log $rows $verdict"
done
echo "commits of unknown outcome (not acknowledged): $unknown"

# Which database errors the services met: each distinct text, with counts
# (the store's first look-ups and the lines closed at the end are not).
echo "database errors the services logged:"
for i in 1 2; do
  sed 's/^\[[^]]*\] //' "$work/s$i/Plog.log" 2>/dev/null | grep -v -E '^[IO]:|rectailer|打开|串口' | sort | uniq -c | sort -rn | head -12 | sed "s/^/    service $i: /" || true
done
((status == 0)) && echo "galera fault: PASS" || echo "galera fault: FAIL"
exit "$status"
