#!/usr/bin/env bash
# Runs the fuzz targets built by the fuzz preset: each over its seed corpus,
# then for SECONDS of new inputs, and fails on any crash, leak, time-out or
# sanitizer report. New inputs are kept in build/fuzz/corpus/<target>,
# whatever fails in build/fuzz/artifacts/<target>, each run's output in
# build/fuzz/logs/<target>.log.
#
#   fuzz/run.sh SECONDS [TARGET...]     (every target when none is named)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
shift || true

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
for symbolizer in /usr/lib/llvm-14/bin/llvm-symbolizer /usr/bin/llvm-symbolizer; do
  if [ -x "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH=$symbolizer; break; fi
done

passed=0
failed=0
for target in "${targets[@]}"; do
  program=$root/build/fuzz/fuzz/$target
  seeds=$root/fuzz/corpus/$target
  corpus=$root/build/fuzz/corpus/$target
  artifacts=$root/build/fuzz/artifacts/$target/
  log=$root/build/fuzz/logs/$target.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  dict=()
  [ -f "$root/fuzz/dict/$target.dict" ] && dict=("-dict=$root/fuzz/dict/$target.dict")
  echo "== $target: its seeds, then ${seconds}s of new inputs"
  if "$program" -runs=0 -artifact_prefix="$artifacts" "$seeds" >"$log" 2>&1 &&
     "$program" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 -artifact_prefix="$artifacts" \
       "${dict[@]}" "$corpus" "$seeds" >>"$log" 2>&1; then
    passed=$((passed + 1))
    grep -E "^stat::number_of_executed_units" "$log" | sort -u | sed 's/^/   /'
  else
    failed=$((failed + 1))
    echo "   FAILED: the end of $log:"
    tail -n 60 "$log" | sed 's/^/   /'
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
