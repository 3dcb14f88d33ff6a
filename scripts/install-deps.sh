#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and cross-build the
# service. Idempotent and quiet when everything is already present.
#   scripts/install-deps.sh            native build, tests and test peers
#   scripts/install-deps.sh --armhf    also the armhf cross toolchain and libraries
set -euo pipefail

native=(build-essential cmake pkg-config git ccache clang-16 libclang-rt-16-dev
        libmariadb-dev libfmt-dev libsystemd-dev libmosquitto-dev libssl-dev libmicrohttpd-dev
        googletest libgtest-dev libgmock-dev libbenchmark-dev
        mariadb-server mariadb-client galera-4 rsync mosquitto mosquitto-clients openssl
        iproute2 procps python3 chromium fonts-dejavu-core
        dpkg-dev lintian file adduser socat systemd-container prometheus)
# libmariadb-dev:armhf conflicts with the native libmariadb-dev, so its headers
# and link files are unpacked into a private sysroot overlay instead (below).
armhf=(g++-arm-linux-gnueabihf qemu-user
       libmariadb3:armhf libssl-dev:armhf zlib1g-dev:armhf libfmt-dev:armhf
       libsystemd-dev:armhf libmosquitto-dev:armhf libmicrohttpd-dev:armhf
       libgtest-dev:armhf libgmock-dev:armhf libstdc++-12-dev:armhf)
ARMHF_OVERLAY=${ARMHF_OVERLAY:-/opt/havrolin-armhf}

want=("${native[@]}")
if [[ "${1:-}" == "--armhf" ]]; then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    rm -f /var/lib/apt/lists/*_Packages 2>/dev/null || true
  fi
  want+=("${armhf[@]}")
fi

armhf_overlay() {
  [[ -f "$ARMHF_OVERLAY/usr/include/mariadb/mysql.h" ]] && return 0
  local tmp
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -qq libmariadb-dev:armhf >/dev/null)
  mkdir -p "$ARMHF_OVERLAY"
  dpkg-deb -x "$tmp"/libmariadb-dev_*_armhf.deb "$ARMHF_OVERLAY"
  rm -rf "$tmp"
}

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
export DEBIAN_FRONTEND=noninteractive
if [[ ${#missing[@]} -gt 0 ]]; then
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [[ "${1:-}" == "--armhf" ]]; then
  armhf_overlay
fi
[[ ${#missing[@]} -eq 0 ]] && exit 0
# The distribution's own database and broker services are not used: tests and
# the demo start private instances on loopback. Of prometheus only promtool is
# used (the alerting rules' tests); its server stays off.
for svc in mariadb mosquitto prometheus; do
  if command -v systemctl >/dev/null && systemctl is-system-running >/dev/null 2>&1; then
    systemctl disable --now "$svc" >/dev/null 2>&1 || true
  fi
done
