#!/usr/bin/env bash
# Many rounds of a datagram or bytes arriving while another thread
# disconnects the socket (UDP and TCP), in one build: no callback may run
# once disconnect() has returned. Also the two listeners stopping their
# server together, for as many rounds as asked there.
#   tools/disconnect_rounds.sh                 plain build, 20000 rounds a kind
#   tools/disconnect_rounds.sh tsan 20000      build/tsan
#   tools/disconnect_rounds.sh asan 5000 100   and 100 rounds of the server stop
# The build folder must hold the test programs (./test.sh --<mode> builds
# them; or cmake --build build/<mode> --target Socket_DisconnectCallbacks_test).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-plain}
rounds=${2:-20000}
stopRounds=${3:-0}
build="$PWD/build/$mode"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=\'$PWD/tests/tsan.supp\'}
runner=()
if [ "$mode" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then runner=(setarch "$(uname -m)" -R); fi

QK_DISCONNECT_ROUNDS=$rounds "${runner[@]}" "$build/bin/Socket_DisconnectCallbacks_test" \
  --gtest_filter='Kinds/DisconnectRace.*'
if [ "$stopRounds" -gt 0 ]; then
  QK_STOP_TOGETHER_ROUNDS=$stopRounds "${runner[@]}" "$build/bin/HTTPServer_HTTPServerStopTogether_test"
fi
