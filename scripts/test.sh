#!/usr/bin/env bash
# Runs the whole test suite from a fresh Debian 12 machine (as root):
# installs what it needs, checks the packaged alerting rules with promtool,
# starts a private MariaDB and a private mosquitto broker on loopback, builds
# and runs the native tests, kills a node of a three-node Galera cluster under
# two services' load, runs each fuzz target briefly on its corpus, runs
# the whole suite again under ASan/UBSan and under TSan, then cross-builds for
# armhf and runs the unit and database tests under qemu-arm, and last builds,
# checks and installs the Debian packages and boots the amd64 one under
# systemd in a container. Stops the private services on exit.
#   scripts/test.sh            everything
#   scripts/test.sh --native   the native build and tests only (and the amd64 package)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Each stage prints its start; the clock since the start of the run and the
# length of the stage before it show where CI's time goes.
t0=$SECONDS
tprev=$SECONDS
step() {
  printf '\n== %s   [at %ds; previous stage %ds]\n' "$*" $((SECONDS - t0)) $((SECONDS - tprev))
  tprev=$SECONDS
}

step "dependencies"
if [[ "${1:-}" == "--native" ]]; then
  bash scripts/install-deps.sh
else
  bash scripts/install-deps.sh --armhf
fi

# A compiler cache outside the clone: repeated runs on one machine rebuild
# only what changed. Paths are hashed relative to the clone, so any clone hits.
use_ccache() {
  command -v ccache >/dev/null || return 0
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/havrolin/ccache}
  export CCACHE_BASEDIR=$(pwd) CCACHE_NOHASHDIR=1
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  ccache --max-size=5G >/dev/null 2>&1 || true
}
use_ccache

# The Prometheus alerting rules of the package, under promtool: seconds, and
# independent of the build, so a broken rule shows before the long stages.
step "alerting rules"
bash tests/packaging/alerts_test.sh

step "private MariaDB and MQTT broker"
bash scripts/test-db.sh start
trap 'bash scripts/test-db.sh stop >/dev/null 2>&1 || true; bash scripts/test-db.sh stop tls >/dev/null 2>&1 || true
      bash scripts/test-mqtt.sh stop >/dev/null 2>&1 || true; bash scripts/test-galera.sh stop >/dev/null 2>&1 || true' EXIT
eval "$(bash scripts/test-db.sh env)"
# A second instance with TLS and a test CA made at its start, for the
# database TLS tests (the first one stays without TLS).
bash scripts/test-db.sh start tls
eval "$(bash scripts/test-db.sh env tls)"
bash scripts/test-mqtt.sh start
eval "$(bash scripts/test-mqtt.sh env)"

step "native build"
cmake --preset default >/dev/null
cmake --build --preset default -j"$jobs"

step "native tests"
ctest --preset default -j"$jobs"

# Two services on a three-node Galera cluster, one node killed under load:
# both go on through the others, and every acknowledged reading is stored
# exactly once.
step "Galera cluster of three nodes"
bash scripts/test-galera.sh start
step "Galera node killed under load"
bash tests/e2e/galera_fault_test.sh build
bash scripts/test-galera.sh stop

if [[ "${1:-}" != "--native" ]]; then
  step "fuzz targets, ${HAV_FUZZ_SECONDS:-15} s each"
  bash scripts/fuzz.sh "${HAV_FUZZ_SECONDS:-15}"

  # The sanitizer builds make only what the tests run (no benchmarks).
  for san in asan tsan; do
    step "$san build"
    cmake --preset "$san" >/dev/null
    cmake --build --preset "$san" -j"$jobs"
    step "$san tests"
    ctest --preset "$san" -j"$jobs"
  done

  step "armhf cross-build"
  cmake --preset armhf >/dev/null
  # GCC's notes about an old ARM calling-convention change (-Wpsabi) are
  # switched off for this build; one would show here again.
  cmake --build --preset armhf -j"$jobs" 2>&1 | tee build-armhf/build-output.txt
  if grep -q -- '-Wpsabi' build-armhf/build-output.txt; then
    echo "armhf build: GCC -Wpsabi notes are back (see build-armhf/build-output.txt)" >&2
    exit 1
  fi
  step "armhf tests under qemu-arm"
  # The database tests included: the emulated tests reach the private MariaDB
  # on loopback, and the 32-bit statement binding is where the target differs.
  # The end-to-end tests drive the native service's peers and run natively.
  # The broker tests run natively (HAV_MOSQUITTO points nowhere here).
  HAV_MOSQUITTO=/nonexistent ctest --preset armhf -j"$jobs" -LE e2e
fi

# The Debian packages: contents, lintian, the unit, and install, upgrade,
# remove and purge of the amd64 package on this machine (left as it was).
step "Debian packages"
if [[ "${1:-}" == "--native" ]]; then
  bash tests/packaging/package_test.sh amd64
else
  bash tests/packaging/package_test.sh all
fi
# The amd64 package under a real systemd, booted in a container: the unit's
# start, sandbox, watchdog and restarts (skipped where no container boots).
step "the package under systemd"
bash tests/packaging/systemd_boot_test.sh
step "all tests passed"
