#!/usr/bin/env bash
# The alerting rules shipped in the package: promtool (Debian's prometheus)
# checks packaging/havrolincom-alerts.yml and runs tests/packaging/alerts_test.yml,
# where each rule meets series that must fire it and series that must not.
#   tests/packaging/alerts_test.sh
set -uo pipefail
cd "$(dirname "$0")/../.."

command -v promtool >/dev/null || { echo "FAIL: promtool is missing (Debian package prometheus)"; exit 1; }

# promtool's verdict is its SUCCESS line as well as its exit status.
run() {
  local out rc
  out=$("$@" 2>&1)
  rc=$?
  echo "$out"
  [[ $rc -eq 0 ]] && grep -q SUCCESS <<<"$out"
}

failed=0
run promtool check rules packaging/havrolincom-alerts.yml || failed=1
run promtool test rules tests/packaging/alerts_test.yml || failed=1
if [[ $failed -ne 0 ]]; then
  echo "FAIL: alerting rules"
  exit 1
fi
echo "alerting rules: passed"
