#!/usr/bin/env bash
# Builds the fuzz targets (clang with libFuzzer) into build-fuzz/ and runs each
# for a bounded time. Usage: tools/fuzz.sh [TARGET...], TARGET among
# hex_text card_list path_for_log image_file journal_file (default: all).
# FUZZ_SECONDS sets each target's time on a core (default 30); FUZZ_JOBS how
# many run at once (default: all). New inputs the fuzzer
# finds go to build-fuzz/corpus/TARGET, inputs that break a target to
# build-fuzz/artifacts/. Exits non-zero when any target fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=("$@")
((${#targets[@]})) || targets=(hex_text card_list path_for_log image_file journal_file)

BUILD_DIR=$build BUILD_TARGET=fuzz_targets \
  CMAKE_ARGS="-DCMAKE_CXX_COMPILER=clang++-14 -DQF_FUZZ=ON -DQF_BENCHMARKS=OFF -DQF_WERROR=ON ${CMAKE_ARGS:-}" \
  tools/setup.sh

export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# An image file is read only up to its first 32768 bytes, and a journal holds
# 64 KiB of flash: let inputs grow past both.
max_len() {
  case $1 in
    image_file | journal_file) echo 70000 ;;
    *) echo 4096 ;;
  esac
}

mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  [ -d "fuzz/corpus/$t" ] || { echo "No fuzz target '$t'" >&2; exit 2; }
done

# Every target at once (FUZZ_JOBS sets how many): each fuzzer is one process,
# and its time is wall-clock time, so with more targets at once than cores
# each runs that much longer, to have a core's worth of FUZZ_SECONDS as it
# would alone. On two cores the five targets take two and a half times the
# time of one, where three rounds of two left a core idle in the last.
jobs_max=${FUZZ_JOBS:-${#targets[@]}}
cores=$(nproc)
at_once=$((jobs_max < ${#targets[@]} ? jobs_max : ${#targets[@]}))
wall=$seconds
((at_once <= cores)) || wall=$(((seconds * at_once + cores - 1) / cores))
fuzz_one() {
  local t=$1 work="$build/corpus/$1" status=0
  mkdir -p "$work"
  # The first folder receives what the fuzzer finds; the seeds are only read.
  "$build/fuzz/${t}_fuzz" -max_total_time="$wall" -max_len="$(max_len "$t")" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$work" "fuzz/corpus/$t" >"$build/fuzz-$t.log" 2>&1 || status=$?
  echo "$status" > "$build/fuzz-$t.status"
}
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || true; done
  echo "Fuzzing $t for ${wall}s"
  rm -f "$build/fuzz-$t.status"
  fuzz_one "$t" &
done
wait

failed=()
for t in "${targets[@]}"; do
  log="$build/fuzz-$t.log"
  if [ "$(cat "$build/fuzz-$t.status" 2>/dev/null)" = 0 ]; then
    echo "$t:"
    grep -E '^Done [0-9]+ runs|^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | sed 's/^/  /'
    echo "  corpus: $(find "$build/corpus/$t" -type f | wc -l) inputs"
  else
    echo "FAILED: $t (log $log)"
    tail -n 60 "$log"
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "Fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
echo "All fuzz targets passed."
