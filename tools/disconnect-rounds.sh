#!/usr/bin/env bash
# The clients' random-moment end rounds (HTTP and WebSocket), many more than
# ctest runs: no callback may start after disconnect() or the destructor
# has returned.
#   tools/disconnect-rounds.sh                 plain build, 20000 rounds each
#   tools/disconnect-rounds.sh tsan 20000      ThreadSanitizer build
# The build folder (build/<mode>) must have been configured with that mode;
# the two test programs are built here. Each prints its rounds and late
# callbacks; the exit status is non-zero when either found one.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-plain}
rounds=${2:-20000}
build=build/$mode
tests=(HTTPClient_HTTPClientDisconnect_test WebSocket_WebSocketClientDisconnect_test)

cmake --build "$build" --target "${tests[@]}"

export QK_DISCONNECT_ROUNDS=$rounds
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
# Quoted: the sanitizers split their options at spaces, and the clone's path may hold some.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=\'$PWD/tests/tsan.supp\'}
runner=()
if [ "$mode" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then runner=(setarch "$(uname -m)" -R); fi

status=0
for test in "${tests[@]}"; do
  program=$(find "$build" -name "$test" -type f -perm -u+x | head -n 1)
  "${runner[@]}" "$program" --gtest_filter='*EndedAtRandomMoments*' || status=1
done
exit $status
