# Sourced by ./test.sh and tools/pause-sweep.sh from the source tree's top:
# the environment and the ctest command line the suite runs with.
# qk_ctest_command MODE (asan, tsan or plain) exports the sanitizers'
# options and sets the array qk_ctest.
qk_ctest_command() {
  local mode=$1
  # The end-to-end tests spend most of their time waiting for the S3 server
  # and the upload queue's ticks, so a small machine still runs four at once.
  local jobs
  jobs=$(nproc)
  [ "$jobs" -lt 4 ] && jobs=4
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  # Quoted: the sanitizers split their options at spaces, and the clone's path may hold some.
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=\'$PWD/tests/tsan.supp\'}
  if [ "$mode" = tsan ]; then
    # ThreadSanitizer needs a fixed address layout on recent kernels.
    local runner=()
    setarch "$(uname -m)" -R true 2>/dev/null && runner=(setarch "$(uname -m)" -R)
    qk_ctest=("${runner[@]}" ctest --output-on-failure -j "$jobs" -L threaded)
  else
    qk_ctest=(ctest --output-on-failure -j "$jobs")
  fi
}
