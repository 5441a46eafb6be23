#!/usr/bin/env bash
# Runs the storage plug-in the way a VMS server does, end to end:
#  1. installs the missing Debian packages (tools/install-deps.sh);
#  2. builds the plug-ins and vmshost (build/run, RelWithDebInfo);
#  3. starts a local S3 server (OpenStack Swift with its S3 layer, HTTPS with
#     a throwaway CA, free ports of 127.0.0.1) in a temporary folder and
#     creates the bucket "archive";
#  4. sets the bucket quota through the configuration plug-in, which writes
#     qkplugin_config/storage_config.json;
#  5. runs vmshost's recording session against the storage plug-in and
#     prints its report; the exit status is the session's.
# The local server is stopped and the temporary folder removed on exit.
#
# usage: ./run.sh [--cameras N] [--duration SEC] [--file-size MIB] [--chunk SEC]
#                 [--seed S] [--journal FILE] [--drain-timeout SEC] [--console FILE]
#                 [--quota GIB] [--endpoint URL] [--keep]
#   --endpoint URL  use this S3 server instead of a local one, URL in the
#                   storage plug-in's form https://KEY:SECRET@HOST[:PORT]/BUCKET
#                   (key and secret percent-encoded; the bucket must exist;
#                   SSL_CERT_FILE may name the CA to trust)
#   --quota GIB     bucket quota passed to the configuration plug-in (100)
#   --keep          keep the temporary folder (plug-in logs, cache, index);
#                   it is kept anyway when the run fails
# The other options go to the session (see tools/vmshost/main.cpp).
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

usage() {
  sed -n '/^# usage:/,/^# The other/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit "${1:-2}"
}

session_args=()
endpoint=
quota=100
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cameras|--duration|--file-size|--chunk|--seed|--drain-timeout)
      [ $# -ge 2 ] || usage
      session_args+=("$1" "$2"); shift ;;
    --journal|--console)
      [ $# -ge 2 ] || usage
      session_args+=("$1" "$(realpath -m "$2")"); shift ;;
    --quota)
      [ $# -ge 2 ] || usage
      [[ "$2" =~ ^[1-9][0-9]{0,9}$ ]] || { echo "--quota wants a whole number of GiB" >&2; exit 2; }
      quota=$2; shift ;;
    --endpoint)
      [ $# -ge 2 ] || usage
      endpoint=$2; shift ;;
    --keep) keep=1 ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 ;;
  esac
  shift
done

./tools/install-deps.sh

build=build/run
echo "== building in $build"
mkdir -p "$build"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_SANITIZE=plain &&
       cmake --build "$build" --target taliverde_storage_plugin taliverde_config_plugin vmshost; } \
     > "$build/run-build.log" 2>&1; then
  tail -40 "$build/run-build.log" >&2
  echo "build failed; the whole output is in $build/run-build.log" >&2
  exit 1
fi
vmshost=$root/$build/bin/vmshost

work=$(mktemp -d /tmp/qk-run.XXXXXX)
server_dir=
cleanup() {
  local status=$?
  if [ -n "$server_dir" ]; then
    "$root/tools/stop-swift-s3.sh" "$server_dir" >/dev/null 2>&1 || true
  fi
  if [ "$keep" = 1 ] || [ "$status" != 0 ]; then
    echo "kept $work (plug-in console log: $work/vms/vmshost_console.log)"
  else
    rm -rf "$work"
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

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
"$vmshost" --chdir "$vms" --set-quota "$quota"
printf 'storage_config.json: %s' "$(cat "$vms/qkplugin_config/storage_config.json")"
echo

echo "== recording session"
"$vmshost" --chdir "$vms" --session --expect-quota "$quota" "${session_args[@]}"
