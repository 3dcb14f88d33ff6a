#!/usr/bin/env bash
# Private mosquitto broker on loopback for the MQTT tests, the benchmark and
# manual runs. It has its own directory and port and never touches the
# system's instance. The MQTT tests start further brokers of their own (TLS,
# password, restarts) with the same binary, on the ports above this one.
#   scripts/test-mqtt.sh start    install if missing, start (no-op when running)
#   scripts/test-mqtt.sh stop     shut the broker down
#   scripts/test-mqtt.sh status   exit 0 when the broker accepts connections
#   scripts/test-mqtt.sh env      print the export lines the tests read
set -euo pipefail

DIR=${HAV_MQTT_DIR:-/tmp/havrolin-testmqtt}
PORT=${HAV_MQTT_PORT:-18830}
BIN=${HAV_MOSQUITTO:-/usr/sbin/mosquitto}
PIDFILE="$DIR/mosquitto.pid"

die() { echo "test-mqtt: $*" >&2; exit 1; }

install_broker() {
  [[ -x "$BIN" ]] && command -v mosquitto_passwd >/dev/null && command -v openssl >/dev/null && return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq mosquitto mosquitto-clients openssl >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null && apt-get install -y -qq mosquitto mosquitto-clients openssl >/dev/null; }
  # The distribution's own broker is not used.
  if command -v systemctl >/dev/null && systemctl is-system-running >/dev/null 2>&1; then
    systemctl disable --now mosquitto >/dev/null 2>&1 || true
  fi
}

running() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }

start() {
  install_broker
  mkdir -p "$DIR"
  running && return 0
  cat >"$DIR/mosquitto.conf" <<CONF
user $(id -un)
persistence false
pid_file $PIDFILE
log_dest file $DIR/mosquitto.log
set_tcp_nodelay true
listener $PORT 127.0.0.1
allow_anonymous true
CONF
  setsid "$BIN" -d -c "$DIR/mosquitto.conf" </dev/null >/dev/null 2>&1
  local i
  for i in $(seq 1 100); do
    running && return 0
    sleep 0.1
  done
  tail -n 20 "$DIR/mosquitto.log" >&2 || true
  die "broker did not start on port $PORT"
}

stop() {
  local pid i
  pid=$(cat "$PIDFILE" 2>/dev/null || true)
  [[ -n "$pid" ]] || return 0
  kill "$pid" 2>/dev/null || true
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$PIDFILE"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) running ;;
  env)
    echo "export HAV_MOSQUITTO=$BIN"
    echo "export HAV_MQTT_HOST=127.0.0.1"
    echo "export HAV_MQTT_PORT=$PORT"
    # The tests' own brokers take the first free ports above the shared one.
    echo "export HAV_MQTT_PORT_BASE=$((PORT + 1))"
    ;;
  *) echo "usage: $0 start|stop|status|env" >&2; exit 2 ;;
esac
