#!/usr/bin/env bash
# Runs the service's main job in the foreground with the example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target havrolincom
exec build/havrolincom
