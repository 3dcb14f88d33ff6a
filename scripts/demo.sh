#!/usr/bin/env bash
# The service's main job on a self-contained default: a private MariaDB with the
# report functions, 30 simulated terminals on a pseudo-terminal, and the
# service between them with its console echo on. Runs for a short while, then
# shows what landed in the database and the simulator's summary, and stops
# everything it started.
#   scripts/demo.sh                    API framing, 12 s
#   DEMO_FRAMING=plain DEMO_SECONDS=30 scripts/demo.sh
# While it runs, the status page is at http://127.0.0.1:19464/ (DEMO_METRICS_PORT).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${DEMO_SECONDS:-12}
framing=${DEMO_FRAMING:-api}
metrics_port=${DEMO_METRICS_PORT:-19464}
demo=$root/build/demo

export HAV_DB_DIR=${HAV_DB_DIR:-/tmp/havrolin-demodb} HAV_DB_PORT=${HAV_DB_PORT:-33307}
export HAV_DB_TEST_NAME=havrolin HAV_DB_TEST_USER=havrolin HAV_DB_TEST_PASSWORD=havrolin-demo-pw

echo "== installing and building"
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target havrolincom havsim >/dev/null

echo "== private MariaDB on 127.0.0.1:$HAV_DB_PORT"
bash scripts/test-db.sh start >/dev/null
bash scripts/test-db.sh reload >/dev/null   # fresh tables on every run
eval "$(bash scripts/test-db.sh env)"
sql() { mariadb --no-defaults -h127.0.0.1 -P"$HAV_DB_PORT" -u"$HAV_DB_USER" -p"$HAV_DB_PASSWORD" "$HAV_DB_NAME" "$@"; }
# Each terminal's key reports are answered with an acknowledgement frame
# addressed to it; one command waits in commop for terminal 3.
replies=$(for a in $(seq 0 29); do printf "(%d,'7E04%02X1000FF')," "$a" "$a"; done)
sql -e "INSERT INTO button_reply VALUES ${replies%,};
        INSERT INTO commop (Cont) VALUES ('7e05030b0000cc');"

sim_pid= svc_pid=
cleanup() {
  [[ -n "$svc_pid" ]] && kill -TERM "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null || true
  [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null || true
  bash scripts/test-db.sh stop >/dev/null 2>&1 || true
}
trap cleanup EXIT

rm -rf "$demo" && mkdir -p "$demo/conf"
cp build/havrolincom "$demo/"
api_flag=() use_api=0
[[ "$framing" == api ]] && api_flag=(--api) use_api=1

echo "== $((seconds)) s of 30 simulated terminals ($framing framing)"
build/tools/havsim --pty "${api_flag[@]}" --terminals 30 --duration "$seconds" --rate 40 \
  --mix weight:4,key:2,clock:2,broadcast:1 --start-delay-ms 1500 --summary-json "$demo/sim.json" \
  >"$demo/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [[ -s "$demo/sim.out" ]] && break; sleep 0.1; done
pty=$(sed -n 's/^pty: //p' "$demo/sim.out")
[[ -n "$pty" ]] || { cat "$demo/sim.out"; exit 1; }

cat >"$demo/conf/app.ini" <<INI
; demo configuration written by scripts/demo.sh
[server]
UseAPI = $use_api
SendRoute = 5000
[database]
User = $HAV_DB_USER
Password = \`$HAV_DB_PASSWORD\`
Host = $HAV_DB_HOST
Name = $HAV_DB_NAME
Showlog = true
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
Port = $metrics_port
INI

"$demo/havrolincom" >"$demo/console.out" 2>"$demo/console.err" &
svc_pid=$!
tail -n +1 -f "$demo/console.out" --pid "$sim_pid" 2>/dev/null | head -n 40 || true
wait "$sim_pid" || true
sim_pid=
echo
echo "== each terminal, as the running service sees it (status --terminals; the page: http://127.0.0.1:$metrics_port/)"
"$demo/havrolincom" status --terminals || true
kill -TERM "$svc_pid"; wait "$svc_pid" || true
svc_pid=

echo
echo "== what landed in the database"
sql -t -e "SELECT COUNT(*) AS weight_readings, COUNT(DISTINCT addr) AS terminals, MIN(t) AS first_reading, MAX(t) AS last_reading FROM weight_log;
           SELECT COUNT(*) AS key_reports, COUNT(DISTINCT addr) AS terminals FROM button_log;
           SELECT addr, t, w FROM weight_log ORDER BY id DESC LIMIT 5;
           SELECT COUNT(*) AS commands_left FROM commop;"
echo "== simulator summary"
sed 1d "$demo/sim.out"
echo "== files in $demo: Plog.log ($(wc -l <"$demo/Plog.log") lines), rectailer, console.out"
