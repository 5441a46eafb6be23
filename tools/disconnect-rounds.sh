#!/usr/bin/env bash
# Many more rounds than ctest runs of ending an object while its callbacks
# are due: no callback may start once disconnect(), stop() or the destructor
# has returned, nor any end wait for ever. The cases:
#   sockets (UDP and TCP), the HTTP and WebSocket clients, the WebSocket
#   server session, the NTP client and server, two listeners stopping their
#   server together, two dispatchers whose handlers stop each other, pairs
#   of timers whose callbacks end each other; with a tenth of the rounds, a
#   server stopped from its WebSocket callbacks while its sweep runs (each
#   waits for a pass), I/O workers let go from their own events and in
#   rings (each round starts and ends one to three workers), and a
#   dispatcher's receive pass held in a ring with its stop; virtual sockets
#   disconnected from their disconnect callback and from another thread
#   while the partner keeps sending.
#   tools/disconnect-rounds.sh                 plain build, 20000 rounds a case
#   tools/disconnect-rounds.sh tsan 20000      ThreadSanitizer build
#   tools/disconnect-rounds.sh asan 5000 100   and 100 rounds of the server stop (200)
# The build folder (build/<mode>) must have been configured with that mode;
# the test programs are built here. Each prints its rounds and late
# callbacks; the exit status is non-zero when any found one.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-plain}
rounds=${2:-20000}
stopRounds=${3:-200}
build=build/$mode
# The sanitizers' options, as the suite runs with them.
. tools/test-env.sh
qk_ctest_command "$mode"
runner=()
if [ "$mode" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then runner=(setarch "$(uname -m)" -R); fi

# Program and the cases of it that take the round counts.
cases=(
  "Socket_DisconnectCallbacks_test Kinds/DisconnectRace.*"
  "HTTPClient_HTTPClientDisconnect_test *EndedAtRandomMoments*"
  "WebSocket_WebSocketClientDisconnect_test *EndedAtRandomMoments*:*EndInsideSendCallbacks*"
  "WebSocket_WebSocketSessionStop_test *EndedAtRandomMoments*:*StopInsideSendCallbacks*"
  "NTP_NTPLateCallbacks_test *"
  "HTTPServer_HTTPServerStopTogether_test *"
  "Dispatch_TCPDispatcherThreads_test Pairs/LateCallbacks.*"
  "Base_TimerRing_test TimerRing.Rounds*"
  "HTTPServer_HTTPServerStopDuringSweep_test *"
  "Socket_IOWorkerLetGo_test *"
  "Dispatch_TCPDispatcherThreads_test *PassInARing*"
  "Dispatch_VirtualSocketDisconnect_test *"
)
programs=()
for entry in "${cases[@]}"; do programs+=("${entry%% *}"); done
cmake --build "$build" --target "${programs[@]}"

export QK_DISCONNECT_ROUNDS=$rounds QK_NTP_ROUNDS=$rounds QK_STOP_TOGETHER_ROUNDS=$stopRounds
tenth=$(( rounds / 10 > 0 ? rounds / 10 : 1 ))
export QK_STOP_SWEEP_ROUNDS=$tenth QK_WORKER_RING_ROUNDS=$tenth QK_HELD_PASS_ROUNDS=$tenth
status=0
for entry in "${cases[@]}"; do
  program=$(find "$build" -name "${entry%% *}" -type f -perm -u+x | head -n 1)
  "${runner[@]}" "$program" --gtest_filter="${entry#* }" || status=1
done
exit $status
