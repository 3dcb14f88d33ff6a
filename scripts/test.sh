#!/usr/bin/env bash
# Runs the whole test suite from a fresh Debian 12 machine (as root):
# installs what it needs, starts a private MariaDB and a private mosquitto
# broker on loopback, builds and
# runs the native tests, then cross-builds for armhf and runs the unit tests
# under qemu-arm. Stops the private services on exit.
#   scripts/test.sh            everything
#   scripts/test.sh --native   skip the armhf part
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

step() { printf '\n== %s\n' "$*"; }

step "dependencies"
if [[ "${1:-}" == "--native" ]]; then
  bash scripts/install-deps.sh
else
  bash scripts/install-deps.sh --armhf
fi

step "private MariaDB and MQTT broker"
bash scripts/test-db.sh start
trap 'bash scripts/test-db.sh stop >/dev/null 2>&1 || true; bash scripts/test-mqtt.sh stop >/dev/null 2>&1 || true' EXIT
eval "$(bash scripts/test-db.sh env)"
bash scripts/test-mqtt.sh start
eval "$(bash scripts/test-mqtt.sh env)"

step "native build"
cmake --preset default >/dev/null
cmake --build --preset default -j"$jobs"

step "native tests"
ctest --preset default -j"$jobs"

if [[ "${1:-}" != "--native" ]]; then
  step "armhf cross-build"
  cmake --preset armhf >/dev/null
  cmake --build --preset armhf -j"$jobs"
  step "armhf unit tests under qemu-arm"
  # Unit tests only: the peers of the integration tests run natively.
  env -u HAV_DB_HOST HAV_MOSQUITTO=/nonexistent ctest --preset armhf -j"$jobs" -LE e2e
fi
step "all tests passed"
