#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and cross-build the
# service. Idempotent and quiet when everything is already present.
#   scripts/install-deps.sh            native build, tests and test peers
#   scripts/install-deps.sh --armhf    also the armhf cross toolchain and libraries
set -euo pipefail

native=(build-essential cmake pkg-config git
        libmariadb-dev libfmt-dev libsystemd-dev libmosquitto-dev
        googletest libgtest-dev libgmock-dev libbenchmark-dev
        mariadb-server mariadb-client mosquitto mosquitto-clients
        iproute2 procps python3)
armhf=(g++-arm-linux-gnueabihf qemu-user
       libmariadb-dev:armhf libfmt-dev:armhf libsystemd-dev:armhf libmosquitto-dev:armhf
       libgtest-dev:armhf libgmock-dev:armhf libstdc++-12-dev:armhf)

want=("${native[@]}")
if [[ "${1:-}" == "--armhf" ]]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    rm -f /var/lib/apt/lists/*_Packages 2>/dev/null || true
  fi
  want+=("${armhf[@]}")
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The distribution's own database and broker services are not used: tests and
# the demo start private instances on loopback.
for svc in mariadb mosquitto; do
  if command -v systemctl >/dev/null && systemctl is-system-running >/dev/null 2>&1; then
    systemctl disable --now "$svc" >/dev/null 2>&1 || true
  fi
done
