#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, build/fuzz) and runs one target or
# all of them for a time.
#   tools/fuzz.sh                 every target, 60 s each
#   tools/fuzz.sh json 600        one target for 600 s
#   tools/fuzz.sh "json url" 600  the targets named, one after another
#   tools/fuzz.sh all 3600        every target for 3600 s each
# Environment:
#   FUZZ_RUNS=N    also stop a target after N executions (default: no limit)
#   FUZZ_JOBS=N    targets run at once when running all (default 1, at most 3)
#   FUZZ_ARGS=...  more libFuzzer options
#   FUZZ_NO_BUILD=1  run the programs as built
#   FUZZ_BUILD=dir   build folder (default build/fuzz), so that a second run
#                    can build while the first one runs
# A target stops at its first crash, leak, time-out or failed property; the
# input that did it is left in build/fuzz/artifacts/<target>/. Copy it to
# fuzz/regressions/<target>/ so that ./test.sh replays it. New inputs found
# go to build/fuzz/corpus/<target>/; fuzz/corpus/<target>/ holds the seeds.
# Each run appends a line to build/fuzz/runs.txt: target, executions,
# seconds, result.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
seconds=${2:-60}
jobs=${FUZZ_JOBS:-1}
[ "$jobs" -gt 3 ] && jobs=3
[ "$jobs" -lt 1 ] && jobs=1

build=${FUZZ_BUILD:-build/fuzz}
[ -f /work/ccache.env ] && . /work/ccache.env
[ -n "${FUZZ_NO_BUILD:-}" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_SANITIZE=fuzz \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null

if [ "$target" = all ]; then
  targets=()
  for src in fuzz/targets/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
else
  read -r -a targets <<<"$target"
  for name in "${targets[@]}"; do
    [ -f "fuzz/targets/${name}_fuzz.cpp" ] || { echo "no fuzz target $name" >&2; exit 2; }
  done
fi
[ -n "${FUZZ_NO_BUILD:-}" ] || cmake --build "$build" -j 3 --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local name=$1
  local corpus=$build/corpus/$name artifacts=$build/artifacts/$name log=$build/logs/$name.log
  mkdir -p "$corpus" "$artifacts" "$build/logs" "fuzz/corpus/$name"
  local limit=()
  [ -n "${FUZZ_RUNS:-}" ] && limit=(-runs="$FUZZ_RUNS")
  local start=$SECONDS status=ok
  # shellcheck disable=SC2086
  "$build/bin/${name}_fuzz" -max_total_time="$seconds" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" ${FUZZ_ARGS:-} \
    "$corpus" "fuzz/corpus/$name" >"$log" 2>&1 || status=failed
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf '%s\t%s\t%s\t%s\n' "$name" "${runs:-?}" "$((SECONDS - start))" "$status" | tee -a "$build/runs.txt"
  [ "$status" = ok ]
}

failed=0
running=0
for name in "${targets[@]}"; do
  if [ "$jobs" -le 1 ]; then
    run_one "$name" || failed=1
    continue
  fi
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
