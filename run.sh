#!/usr/bin/env bash
# Runs the storage plug-in the way a VMS server does, end to end:
#  1. checks every option (before anything is installed, built or started);
#  2. installs the missing Debian packages (tools/install-deps.sh);
#  3. builds the plug-ins and vmshost (build/run, RelWithDebInfo);
#  4. starts a local S3 server (OpenStack Swift with its S3 layer, HTTPS with
#     a throwaway CA, free ports of 127.0.0.1) in a temporary folder and
#     creates the bucket "archive";
#  5. sets the bucket quota through the configuration plug-in, which writes
#     qkplugin_config/storage_config.json;
#  6. runs vmshost's recording session against the storage plug-in and
#     prints its report; the exit status is the session's.
# The local server is stopped on exit; the temporary folder is removed,
# unless the run failed or --keep was given.
#
# usage: ./run.sh [--cameras N] [--duration SEC] [--file-size MIB] [--chunk SEC]
#                 [--seed S] [--journal FILE] [--drain-timeout SEC] [--console FILE]
#                 [--quota GIB] [--endpoint URL] [--keep]
#   --cameras N         camera threads, 0-64 (3); 0 records nothing and only
#                       waits for the upload list of earlier runs to empty
#   --duration SEC      recording time, 1-86400 (40)
#   --file-size MIB     size of one recording, 1-4000 (4)
#   --chunk SEC         time to write one recording, 0-3600 (4; 0: at once)
#   --seed S            content seed (1)
#   --journal FILE      appends "path size sha256" per renamed recording
#   --drain-timeout SEC longest wait for the upload queue to empty (180)
#   --console FILE      where the plug-ins' console log goes (default
#                       vmshost_console.log in the temporary folder)
#   --quota GIB         bucket quota passed to the configuration plug-in,
#                       1-17179869183 (100)
#   --endpoint URL      use this S3 server and its existing bucket instead
#                       of a local one: https://KEY:SECRET@HOST[:PORT]/BUCKET
#                       (key and secret percent-encoded; HTTPS only;
#                       SSL_CERT_FILE may name the CA to trust)
#   --keep              keep the temporary folder (plug-in logs, cache,
#                       index, S3 data); a failed run keeps it anyway
# Exit status: the session's (0: every check passed); 2: options refused;
# 130: interrupted.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

usage() {
  sed -n '/^# usage:/,/^# 130: interrupted/p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
}

refuse() {
  echo "run.sh: $*" >&2
  echo "(./run.sh --help shows the options)" >&2
  exit 2
}

# NAME VALUE LOW HIGH: a whole number within [LOW, HIGH].
check_number() {
  local name=$1 value=$2 low=$3 high=$4
  if ! [[ "$value" =~ ^[0-9]{1,11}$ ]] || (( 10#$value < low || 10#$value > high )); then
    refuse "$name wants a whole number from $low to $high, not \"${value:0:40}\""
  fi
}

# NAME PATH: a file whose folder exists.
check_file() {
  local folder
  folder=$(dirname -- "$(realpath -m -- "$2")")
  [ -d "$folder" ] || refuse "$1: the folder $folder does not exist"
}

# The URL's form only (its secret is never printed); vmshost checks the
# rest before the session starts.
check_endpoint() {
  local encoded='^([A-Za-z0-9._~-]|%[0-9A-Fa-f]{2})+$'
  local rest=${1#https://} authority userinfo
  authority=${rest%%/*}
  userinfo=${authority%@*}
  case "$1" in
    https://*@*/*)
      if [[ "${rest#"$authority"}" == *@* || "$userinfo" == *@* || "$userinfo" != *:* ]] ||
         ! [[ "${userinfo%%:*}" =~ $encoded && "${userinfo#*:}" =~ $encoded ]]; then
        refuse "--endpoint: the URL does not parse; percent-encode the key and the secret: every character other than A-Z a-z 0-9 - . _ ~ (python3: urllib.parse.quote(text, safe=''))"
      fi ;;
    http://*) refuse "--endpoint: plain http is not supported: the storage plug-in speaks HTTPS only" ;;
    https://*) refuse "--endpoint: the URL needs KEY:SECRET@ and a /BUCKET: https://KEY:SECRET@HOST[:PORT]/BUCKET" ;;
    *) refuse "--endpoint: the URL must start with https://: https://KEY:SECRET@HOST[:PORT]/BUCKET" ;;
  esac
}

session_args=()
endpoint=
quota=100
keep=0
cameras=
only_recording=()
while [ $# -gt 0 ]; do
  option=$1
  case "$option" in
    -h|--help) usage ;;
    --keep) keep=1; shift; continue ;;
    --cameras|--duration|--file-size|--chunk|--seed|--drain-timeout|--journal|--console|--quota|--endpoint)
      [ $# -ge 2 ] || refuse "$option needs a value" ;;
    *) refuse "unknown option ${option:0:40}" ;;
  esac
  value=$2
  case "$option" in
    --cameras) check_number "$option" "$value" 0 64; cameras=$((10#$value)) ;;
    --duration) check_number "$option" "$value" 1 86400 ;;
    --file-size) check_number "$option" "$value" 1 4000 ;;
    --chunk) check_number "$option" "$value" 0 3600 ;;
    --drain-timeout) check_number "$option" "$value" 1 86400 ;;
    --seed) [[ "$value" =~ ^[0-9]{1,19}$ ]] || refuse "--seed wants a whole number, not \"${value:0:40}\"" ;;
    --quota) check_number "$option" "$value" 1 17179869183; quota=$((10#$value)) ;;
    --journal|--console) check_file "$option" "$value"; value=$(realpath -m -- "$value") ;;
    --endpoint) check_endpoint "$value"; endpoint=$value ;;
  esac
  case "$option" in
    --duration|--file-size|--chunk|--seed|--journal) only_recording+=("$option") ;;
  esac
  case "$option" in
    --quota|--endpoint) ;;
    *) session_args+=("$option" "$value") ;;
  esac
  shift 2
done
if [ "$cameras" = 0 ] && [ ${#only_recording[@]} -gt 0 ]; then
  refuse "${only_recording[0]} does not apply with --cameras 0 (that run records nothing)"
fi

./tools/install-deps.sh

build=build/run
build_log=$build/run-build.log
echo "== building in $build (the first build takes about 7 minutes; log: $build_log)"
mkdir -p "$build"
# Ninja's "[n/N]" lines, shown every 5 percent.
show_progress() {
  awk '
    /^\[[0-9]+\/[0-9]+\]/ {
      split(substr($1, 2, length($1) - 2), n, "/")
      p = int(100 * n[1] / n[2])
      if (p >= last + 5 || n[1] == n[2]) { printf "   built %d of %d steps (%d%%)\n", n[1], n[2], p; fflush(); last = p }
    }
    /^ninja: no work to do/ { print "   up to date"; fflush() }'
}
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_SANITIZE=plain &&
       cmake --build "$build" --target taliverde_storage_plugin taliverde_config_plugin vmshost; } 2>&1 |
     tee "$build_log" | show_progress; then
  tail -40 "$build_log" >&2
  echo "build failed; the whole output is in $build_log" >&2
  exit 1
fi
vmshost=$root/$build/bin/vmshost

work=$(mktemp -d /tmp/qk-run.XXXXXX)
server_dir=
interrupted=0
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$server_dir" ]; then
    echo "== stopping the local S3 server"
    "$root/tools/stop-swift-s3.sh" "$server_dir" >/dev/null 2>&1 || true
  fi
  if [ "$interrupted" = 1 ]; then
    echo "run interrupted" >&2
  fi
  if [ "$keep" = 1 ] || [ "$status" != 0 ]; then
    local kept=("kept $work ($(du -sh "$work" 2>/dev/null | cut -f1 || echo "size unknown"))")
    [ -f "$work/vms/vmshost_console.log" ] && kept+=("  plug-in console log: $work/vms/vmshost_console.log")
    [ -d "$work/vms/qkplugin_cache/log" ] && kept+=("  plug-in log files: $work/vms/qkplugin_cache/log")
    [ -d "$work/vms/qkplugin_cache" ] && kept+=("  cache and index: $work/vms/qkplugin_cache")
    [ -d "$work/s3" ] && kept+=("  local S3 server (data and logs): $work/s3")
    kept+=("  remove it with: rm -rf $work")
    printf '%s\n' "${kept[@]}" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'interrupted=1; exit 130' INT
trap 'interrupted=1; exit 143' TERM

py=/usr/bin/python3   # Debian's, with python3-boto3
if [ -z "$endpoint" ]; then
  echo "== starting the local S3 server"
  server_dir=$work/s3
  "$root/tools/start-swift-s3.sh" "$server_dir"
  # NAME=value lines written by the start script.
  S3_HOST=$(sed -n 's/^S3_HOST=//p' "$server_dir/s3server.env")
  S3_ENDPOINT=$(sed -n 's/^S3_ENDPOINT=//p' "$server_dir/s3server.env")
  S3_ACCESS_KEY=$(sed -n 's/^S3_ACCESS_KEY=//p' "$server_dir/s3server.env")
  S3_SECRET_KEY=$(sed -n 's/^S3_SECRET_KEY=//p' "$server_dir/s3server.env")
  S3_CA_FILE=$(sed -n 's/^S3_CA_FILE=//p' "$server_dir/s3server.env")
  # The plug-in trusts the CA through OpenSSL's default verify paths.
  export SSL_CERT_FILE=$S3_CA_FILE
  bucket=archive
  # Credentials through the environment, never on a command line.
  S3_ENDPOINT=$S3_ENDPOINT S3_ACCESS_KEY=$S3_ACCESS_KEY S3_SECRET_KEY=$S3_SECRET_KEY BUCKET=$bucket \
    "$py" - <<'PYEOF'
import os
import boto3
from botocore.config import Config
e = os.environ
s3 = boto3.client("s3", endpoint_url=e["S3_ENDPOINT"], region_name="us-east-1",
                  aws_access_key_id=e["S3_ACCESS_KEY"], aws_secret_access_key=e["S3_SECRET_KEY"],
                  verify=e["SSL_CERT_FILE"], config=Config(s3={"addressing_style": "path"}))
s3.create_bucket(Bucket=e["BUCKET"])
print("bucket", e["BUCKET"], "created")
PYEOF
  VMSHOST_STORAGE_URL=$(S3_ACCESS_KEY=$S3_ACCESS_KEY S3_SECRET_KEY=$S3_SECRET_KEY "$py" -c '
import os, urllib.parse
q = lambda s: urllib.parse.quote(s, safe="")
print("%s:%s" % (q(os.environ["S3_ACCESS_KEY"]), q(os.environ["S3_SECRET_KEY"])))')@$S3_HOST/$bucket
  VMSHOST_STORAGE_URL=https://$VMSHOST_STORAGE_URL
else
  VMSHOST_STORAGE_URL=$endpoint
fi
export VMSHOST_STORAGE_URL

# The server's working folder: settings, cache, index and logs go here.
vms=$work/vms
mkdir -p "$vms"
echo "== setting the quota to $quota GiB through the configuration plug-in"
"$vmshost" --chdir "$vms" --console quota_console.log --set-quota "$quota"
printf 'storage_config.json: %s' "$(cat "$vms/qkplugin_config/storage_config.json")"
echo

echo "== recording session"
"$vmshost" --chdir "$vms" --session --expect-quota "$quota" "${session_args[@]}"
