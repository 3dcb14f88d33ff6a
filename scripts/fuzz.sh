#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan, UBSan) and runs
# each for a while on its seed corpus in fuzz/corpus/<name>. New inputs go to
# build-fuzz/corpus/<name> (the seeds stay as they are); a crash leaves its
# input in build-fuzz/artifacts/ and fails the run.
#   scripts/fuzz.sh            600 s per target (a long run)
#   scripts/fuzz.sh 20         20 s per target (CI)
#   FUZZ_TARGETS="store ini" scripts/fuzz.sh 60
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
jobs=$(nproc)
targets=${FUZZ_TARGETS:-$(cd fuzz && ls -- *_fuzz.cpp | sed 's/_fuzz\.cpp$//')}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs" --target $(printf 'fuzz_%s ' $targets) >/dev/null

# The targets' scratch files (store, log) live in memory where possible, so
# the store's syncs do not set the pace.
[[ -d /dev/shm && -w /dev/shm ]] && export TMPDIR=/dev/shm
out=build-fuzz
mkdir -p "$out/artifacts" "$out/logs"
failed=0
printf '%-14s %10s %8s %8s %8s %s\n' target execs exec/s cov corpus result
for t in $targets; do
  mkdir -p "$out/corpus/$t"
  log="$out/logs/$t.log"
  rc=0
  # Inputs up to 4 KiB: frames, replies and store files are small; the INI
  # target gets room for a whole configuration file.
  max_len=4096
  [[ $t == ini ]] && max_len=16384
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$out/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=$max_len -timeout=10 -rss_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
      "$out/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2 || true)
  corpus=$(find "$out/corpus/$t" -type f | wc -l)
  if [[ $rc -eq 0 ]]; then result=ok; else result="FAILED (exit $rc, see $log)"; failed=1; fi
  printf '%-14s %10s %8s %8s %8s %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$corpus" "$result"
done
if [[ $failed -ne 0 ]]; then
  for f in "$out"/logs/*.log; do grep -q -E 'ERROR: |SUMMARY: ' "$f" && { echo "== $f"; grep -E -A30 'ERROR: ' "$f" | head -60; }; done
  exit 1
fi
