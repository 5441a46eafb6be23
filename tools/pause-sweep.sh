#!/usr/bin/env bash
# Runs the suite through ctest as ./test.sh does (no build) and stops every
# test program once for a few seconds at a random moment of its start, to
# find tests that pass only on a fast, idle machine.
#   tools/pause-sweep.sh [options] [BUILD] [-- ctest arguments]
# BUILD is a configured and built folder (default build/asan of this clone).
# Options:
#   --within SEC   stop each program at a random moment of its first SEC seconds (8)
#   --pause SEC    how long a stop lasts: SEC, or a range MIN-MAX (3-5)
#   --every SEC    stop each program again and again, a random 0..SEC apart,
#                  instead of once
#   --seed N       random seed (printed; the same seed gives a test the same
#                  moments and lengths again)
# Every stop is printed ("pause-sweep: ... stop pid ... test ...") on
# standard error. The exit status is ctest's.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '2,15s/^# \{0,1\}//p' "$0"; }

build=
watch_args=()
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --within|--pause|--every|--seed)
      [ $# -ge 2 ] || { echo "pause-sweep: $1 needs a value" >&2; exit 2; }
      watch_args+=("$1" "$2"); shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; ctest_args+=("$@"); break ;;
    -*) echo "pause-sweep: unknown option: $1" >&2; exit 2 ;;
    *)
      [ -z "$build" ] || { echo "pause-sweep: one build folder only: $1" >&2; exit 2; }
      build=$1 ;;
  esac
  shift
done
[ -n "$build" ] || build=$source_dir/build/asan
[ -f "$build/CMakeCache.txt" ] || { echo "pause-sweep: not a build folder: $build" >&2; exit 2; }
build=$(cd "$build" && pwd)
mode=$(sed -n 's/^QK_SANITIZE:STRING=//p' "$build/CMakeCache.txt")

cd "$source_dir"
. tools/test-env.sh
qk_ctest_command "${mode:-plain}"
cd "$build"
exec python3 "$source_dir/tools/pause_sweep.py" --build "$build" "${watch_args[@]}" \
  -- "${qk_ctest[@]}" "${ctest_args[@]}"
