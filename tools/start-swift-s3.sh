#!/bin/bash
# Starts a one-node OpenStack Swift with its S3 layer (Debian python3-swift)
# on 127.0.0.1, over HTTPS with a throwaway CA, for the storage tests.
#
# usage: start-swift-s3.sh [--fresh] DIR [PORT]
#   DIR     the server's folder: config, rings, TLS files, data, logs, pids.
#           Rerunning on the same folder keeps rings, certificates and data.
#   PORT    the S3 port; the backends use PORT+1..PORT+3 and the proxy's
#           memcached PORT+4. Without it five free ports are chosen.
#   --fresh drop the stored objects first (keeps certificates and rings).
# When ready it writes DIR/s3server.env (shell syntax, one NAME=value a line):
#   S3_ENDPOINT, S3_HOST, S3_PORT, S3_REGION, S3_ACCESS_KEY, S3_SECRET_KEY,
#   S3_CA_FILE, S3_DIR
# Stop it with tools/stop-swift-s3.sh DIR.
# The secret is a test-only credential: $S3_SECRET_KEY, or one made at
# random on the first start and kept in DIR/etc/secret.
set -euo pipefail

fresh=0
if [ "${1:-}" = "--fresh" ]; then fresh=1; shift; fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 [--fresh] DIR [PORT]" >&2
  exit 2
fi
D=$(realpath -m "$1")
wanted_port=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
# Debian's interpreter: the one with python3-swift (a pyenv python3 on PATH
# cannot import Debian's packages).
PY=${S3_PYTHON:-/usr/bin/python3}

mkdir -p "$D"/{etc,srv/d1,run,tls}
chmod 700 "$D"

# A server still running from this folder is stopped first.
"$here/stop-swift-s3.sh" "$D" >/dev/null
rm -f "$D/s3server.env"
if [ "$fresh" = 1 ]; then
  rm -rf "$D/srv/d1"
  mkdir -p "$D/srv/d1"
fi

# Throwaway CA and server certificate (SAN IP:127.0.0.1, DNS:localhost).
if [ ! -s "$D/tls/ca.pem" ] || [ ! -s "$D/tls/server.pem" ]; then
  (
    cd "$D/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=s3 test CA" \
      -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
      -keyout server.key -out server.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
      -days 3650 -extfile server.ext -out server.pem 2>/dev/null
    rm -f server.csr server.ext ca.srl
    chmod 600 ca.key server.key
  )
fi

if [ -n "${S3_SECRET_KEY:-}" ]; then
  secret=$S3_SECRET_KEY
elif [ -s "$D/etc/secret" ]; then
  secret=$(cat "$D/etc/secret")
else
  secret="s3test-$(openssl rand -hex 12)"
fi
(umask 077 && printf '%s\n' "$secret" > "$D/etc/secret")

port_busy() {   # something answers, or the port cannot be bound
  (: < "/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
  "$PY" -c 'import socket,sys
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null && return 1
  return 0
}

ports_free() {
  local p
  for p in "$1" $(($1 + 1)) $(($1 + 2)) $(($1 + 3)) $(($1 + 4)); do
    port_busy "$p" && return 1
  done
  return 0
}

cat > "$D/etc/swift.conf" <<EOC
[swift-hash]
swift_hash_path_suffix = s3test
swift_hash_path_prefix = s3test
[storage-policy:0]
name = gold
default = yes
EOC
cat > "$D/srv.py" <<'EOC'
import sys
from swift.common import utils
from swift.common.wsgi import run_wsgi
utils.set_swift_dir(sys.argv[3])
sys.exit(run_wsgi(sys.argv[1], sys.argv[2], verbose=True))
EOC
# Swift's object updater: sends the container updates the object server
# could not (a timeout under load leaves them in async_pending), so every
# stored object reaches the listing, as on a real cluster.
cat > "$D/object-updater.py" <<'EOC'
import os
import sys
from swift.common import utils
from swift.common.daemon import run_daemon
from swift.obj.updater import ObjectUpdater
utils.set_swift_dir(sys.argv[2])
# Swift runs each sweep in a fork that patches for eventlet and ends with
# sys.exit(), which tears the interpreter down: about a second of CPU a
# sweep. Patched once here, and the fork leaving with os._exit(), a sweep
# costs hundredths of a second, cheap enough for one every second.
utils.eventlet_monkey_patch()
updater = os.getpid()
try:
    run_daemon(ObjectUpdater, sys.argv[1], verbose=True)
except SystemExit as end:
    if os.getpid() == updater:
        raise
    os._exit(0 if end.code in (None, 0) else 1)
EOC
cat > "$D/rb.py" <<'EOC'
import sys
from swift.cli.ringbuilder import main
main(["swift-ring-builder"] + sys.argv[1:])
EOC

write_configs() {   # $1: S3 port
  local P=$1 B=$(($1 + 1)) i=0 n port
  # The rings name the backend ports: rebuilt when the ports change (the
  # data stays where it is: same device, same partitions).
  if [ "$(cat "$D/etc/ring.ports" 2>/dev/null)" != "$B" ]; then
    rm -f "$D"/etc/*.builder "$D"/etc/*.ring.gz
    rm -rf "$D/etc/backups"
  fi
  for n in object container account; do
    port=$((B + i)); i=$((i + 1))
    if [ ! -f "$D/etc/$n.ring.gz" ]; then
      (cd "$D/etc" && "$PY" ../rb.py $n.builder create 6 1 1 >/dev/null &&
        "$PY" ../rb.py $n.builder add r1z1-127.0.0.1:$port/d1 1 >/dev/null &&
        { "$PY" ../rb.py $n.builder rebalance >/dev/null || true; })
    fi
    cat > "$D/etc/$n-server.conf" <<EOC
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $port
workers = 1
user = $(id -un)
swift_dir = $D/etc
devices = $D/srv
mount_check = false
disable_fallocate = true
log_level = WARNING
[pipeline:main]
pipeline = $n-server
[app:$n-server]
use = egg:swift#$n
EOC
  done
  # A sweep a second: a delayed update reaches the listing within seconds.
  cat > "$D/etc/object-updater.conf" <<EOC
[DEFAULT]
user = $(id -un)
swift_dir = $D/etc
devices = $D/srv
mount_check = false
log_level = WARNING
[object-updater]
interval = 1
recon_cache_path = $D/run
EOC
  echo "$B" > "$D/etc/ring.ports"
  (umask 077 && cat > "$D/etc/proxy-server.conf" <<EOC
[DEFAULT]
bind_ip = 127.0.0.1
bind_port = $P
workers = 1
cert_file = $D/tls/server.pem
key_file = $D/tls/server.key
user = $(id -un)
swift_dir = $D/etc
log_level = ERROR
[pipeline:main]
pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats s3api tempauth copy slo dlo proxy-logging proxy-server
[app:proxy-server]
use = egg:swift#proxy
account_autocreate = true
[filter:s3api]
use = egg:swift#s3api
location = us-east-1
max_upload_part_num = 10000
[filter:tempauth]
use = egg:swift#tempauth
user_test_tester = $secret .admin
[filter:cache]
use = egg:swift#memcache
memcache_servers = 127.0.0.1:$((P + 4))
[filter:catch_errors]
use = egg:swift#catch_errors
[filter:gatekeeper]
use = egg:swift#gatekeeper
[filter:healthcheck]
use = egg:swift#healthcheck
[filter:proxy-logging]
use = egg:swift#proxy_logging
[filter:listing_formats]
use = egg:swift#listing_formats
[filter:copy]
use = egg:swift#copy
[filter:slo]
use = egg:swift#slo
[filter:dlo]
use = egg:swift#dlo
EOC
  )
}

# Starts the four servers on $1..$1+3, memcached on $1+4 and the object
# updater; 0 when all answer, 1 otherwise (then nothing of this try is left
# running).
try_start() {
  local P=$1 n pid
  write_configs "$P"
  # The proxy's token and listing cache: without one every request pays for
  # a failed memcached connection and a log line. The pid file option names
  # this folder on memcached's command line, which the stop script checks.
  setsid /usr/bin/memcached -u "$(id -un)" -l 127.0.0.1 -p $((P + 4)) -U 0 -m 64 -t 1 \
    -P "$D/run/memcached.pidfile" < /dev/null > "$D/run/memcached.log" 2>&1 &
  echo $! > "$D/run/memcached.pid"
  for n in object container account proxy; do
    # Own session per server, so stopping reaches its forked worker too;
    # no terminal and no inherited pipes (ctest waits for those to close).
    setsid "$PY" "$D/srv.py" "$D/etc/$n-server.conf" $n-server "$D/etc" \
      < /dev/null > "$D/run/$n.log" 2>&1 &
    echo $! > "$D/run/$n.pid"
  done
  setsid "$PY" "$D/object-updater.py" "$D/etc/object-updater.conf" "$D/etc" \
    < /dev/null > "$D/run/object-updater.log" 2>&1 &
  echo $! > "$D/run/object-updater.pid"
  # Normally ready within 1-4 s; a loaded machine can take minutes to
  # import Swift, so the wait is by the clock, not a count of polls
  # ($S3_START_WAIT seconds, default 240).
  local deadline=$((SECONDS + ${S3_START_WAIT:-240}))
  while [ "$SECONDS" -lt "$deadline" ]; do
    for n in object container account proxy memcached object-updater; do
      pid=$(cat "$D/run/$n.pid")
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "$n ended while starting on $P; the end of its log:" >&2
        tail -n 20 "$D/run/$n.log" >&2
        "$here/stop-swift-s3.sh" "$D" >/dev/null
        return 1
      fi
    done
    if curl -sf --cacert "$D/tls/ca.pem" "https://127.0.0.1:$P/healthcheck" >/dev/null 2>&1 &&
       (: < "/dev/tcp/127.0.0.1/$((P + 1))") 2>/dev/null &&
       (: < "/dev/tcp/127.0.0.1/$((P + 2))") 2>/dev/null &&
       (: < "/dev/tcp/127.0.0.1/$((P + 3))") 2>/dev/null &&
       (: < "/dev/tcp/127.0.0.1/$((P + 4))") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  "$here/stop-swift-s3.sh" "$D" >/dev/null
  return 1
}

started=
if [ -n "$wanted_port" ]; then
  if ! ports_free "$wanted_port"; then
    echo "a port of $wanted_port..$((wanted_port + 4)) is in use" >&2
    exit 1
  fi
  try_start "$wanted_port" && started=$wanted_port
else
  # Another program may take a port between the check and the bind: then
  # the try fails and other ports are tried. The ports lie below the
  # kernel's ephemeral range, so that no outgoing connection can hold one
  # of them when a test stops the server and starts it again on its port.
  ephemeral_low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  choices=$(( (ephemeral_low - 20000) / 5 ))
  [ "$choices" -ge 100 ] || choices=6400
  for _ in $(seq 1 10); do
    candidate=$(( 20000 + (RANDOM * 32768 + RANDOM) % choices * 5 ))
    ports_free "$candidate" || continue
    if try_start "$candidate"; then started=$candidate; break; fi
  done
fi
if [ -z "$started" ]; then
  echo "swift did not start; logs in $D/run" >&2
  exit 1
fi

(umask 077 && cat > "$D/s3server.env.tmp" <<EOC
S3_ENDPOINT=https://127.0.0.1:$started
S3_HOST=127.0.0.1:$started
S3_PORT=$started
S3_REGION=us-east-1
S3_ACCESS_KEY=test:tester
S3_SECRET_KEY=$secret
S3_CA_FILE=$D/tls/ca.pem
S3_DIR=$D
EOC
)
mv "$D/s3server.env.tmp" "$D/s3server.env"
echo "S3 server ready at https://127.0.0.1:$started (folder $D)"
