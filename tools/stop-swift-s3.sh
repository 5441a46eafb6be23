#!/bin/bash
# Stops the S3 test server started by start-swift-s3.sh in DIR: each of its
# four servers with its forked worker, its object updater with its sweep,
# and its memcached (each runs in its own process group). Only processes
# whose command line names DIR/srv.py, DIR/object-updater.py or DIR's
# memcached pid file are signalled, so a pid file left over from an earlier
# boot cannot hit another program.
# usage: stop-swift-s3.sh DIR
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
D=$(realpath -m "$1")
shopt -s nullglob

ours() {   # pid $1 runs our srv.py, our object updater or our memcached
  local cmdline
  cmdline=$(tr '\0' ' ' 2>/dev/null < "/proc/$1/cmdline") || return 1
  [[ "$cmdline" == *"$D/srv.py"* || "$cmdline" == *"$D/object-updater.py"* ||
     "$cmdline" == *"$D/run/memcached.pidfile"* ]]
}

group_alive() {   # any process left in group $1
  pgrep -g "$1" >/dev/null
}

groups=()
for f in "$D"/run/*.pid; do
  pid=$(cat "$f" 2>/dev/null)
  rm -f "$f"
  [[ "$pid" =~ ^[0-9]+$ ]] || continue
  ours "$pid" || continue
  pgrp=$(ps -o pgid= -p "$pid" 2>/dev/null | tr -d ' ')
  if [ "$pgrp" = "$pid" ]; then
    kill -TERM -- "-$pid" 2>/dev/null
    groups+=("$pid")
  else
    kill -TERM "$pid" 2>/dev/null
  fi
done

# Wait for the groups to end (normally well under a second).
for _ in $(seq 1 100); do
  left=()
  for g in "${groups[@]}"; do group_alive "$g" && left+=("$g"); done
  [ ${#left[@]} -eq 0 ] && break
  sleep 0.1
done
for g in "${left[@]}"; do
  kill -KILL -- "-$g" 2>/dev/null
done
rm -f "$D/s3server.env" "$D/run/memcached.pidfile"
exit 0
