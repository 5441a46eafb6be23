#!/usr/bin/env bash
# Builds everything and runs every test through ctest.
#   ./test.sh          AddressSanitizer + UndefinedBehaviorSanitizer
#   ./test.sh --tsan   ThreadSanitizer, threaded tests only
#   ./test.sh --plain  no sanitizer
# Extra arguments after "--" go to ctest (for example -- -R Value).
set -euo pipefail
cd "$(dirname "$0")"

mode=asan
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tsan) mode=tsan ;;
    --asan) mode=asan ;;
    --plain) mode=plain ;;
    --) shift; ctest_args+=("$@"); break ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

./tools/install-deps.sh

build=build/$mode
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_SANITIZE=$mode >/dev/null
cmake --build "$build"

# The end-to-end tests spend most of their time waiting for the S3 server
# and the upload queue's ticks, so a small machine still runs four at once.
jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Quoted: the sanitizers split their options at spaces, and the clone's path may hold some.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=\'$PWD/tests/tsan.supp\'}
if [ "$mode" = tsan ]; then
  # ThreadSanitizer needs a fixed address layout on recent kernels.
  setarch "$(uname -m)" -R true 2>/dev/null && runner=(setarch "$(uname -m)" -R) || runner=()
  cd "$build" && "${runner[@]}" ctest --output-on-failure -j "$jobs" -L threaded "${ctest_args[@]}"
else
  cd "$build" && ctest --output-on-failure -j "$jobs" "${ctest_args[@]}"
fi
