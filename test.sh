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

. tools/test-env.sh
qk_ctest_command "$mode"
cd "$build" && "${qk_ctest[@]}" "${ctest_args[@]}"
