#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs. Idempotent: runs
# apt-get update and install only when a package is missing. Runs started
# at the same time (./run.sh beside ./test.sh) take turns: apt allows one
# at a time, and apt-get update does not wait for its lists lock.
#   QK_DEPS_LOCK           the lock file (default /var/lock/taliverde-install-deps.lock)
#   QK_DEPS_LOCK_WAIT_SEC  longest wait for another run (default 3600)
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libsqlite3-dev sqlite3 uuid-dev
  libasio-dev librapidxml-dev libcurl4-openssl-dev
  libc-bin
  libspdlog-dev
  python3-swift python3-boto3 s3cmd curl procps
  # The local S3 server's proxy caches tokens and listings in memcached.
  memcached
  zlib1g-dev python3-crcmod
  # xmllint: the XML tests read written files back with it.
  libxml2-utils
  # Host serial numbers (dmidecode); interface settings and the network
  # namespace tests (ip; ifconfig and route come with net-tools below).
  dmidecode iproute2
  # JSON benchmark baselines only; nothing in the library links them.
  libjsoncpp-dev rapidjson-dev
  # netstat: the host's socket table for Host::getConnectInfos.
  net-tools
  # Digest and Basic peer for the authentication tests (run by the tests
  # on 127.0.0.1 only).
  lighttpd
  # Real peers of the socket tests: echo servers, listeners and a DNS
  # responder (dnspython) for the name-resolution tests.
  socat netcat-openbsd python3-dnspython
  # HTTP engine peers: load generator and the benchmark's reference server
  # (run by the tests and benchmarks on 127.0.0.1 only).
  wrk nginx-light
  # Real NTP peers: chronyd as reference server and query-only client,
  # ntpdig (ntpdate -q), ntplib, and faketime to skew one peer's clock.
  chrony ntpsec-ntpdate python3-ntplib faketime
  # WebSocket peers (servers and clients on 127.0.0.1 only) and the
  # benchmark's C++ reference server.
  python3-websockets python3-websocket libwebsocketpp-dev
  # Apache httpd (no service: apache2-bin ships none) as an origin server
  # and reverse proxy, and ab, an HTTP/1.0 client, for the HTTP tests (run
  # by the tests on 127.0.0.1 only).
  apache2-bin apache2-utils
)

# Packages that ship a service: the tests run their own instances, so the
# service must neither start while installing nor at boot. "package:service"
# where the two names differ. chrony must never run as a service here: it
# would step the machine's clock.
SERVICE_PACKAGES=(lighttpd nginx-light:nginx chrony)

find_missing() {
  missing=()
  local p
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
}

find_missing
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

# One run installs at a time; a run that waited looks again at what is
# missing, since the other run may have installed it all.
lock=${QK_DEPS_LOCK:-/var/lock/taliverde-install-deps.lock}
wait_limit=${QK_DEPS_LOCK_WAIT_SEC:-3600}
exec 9>>"$lock"
if ! flock -n 9; then
  echo "install-deps: another run is installing packages; waiting for it (lock $lock)" >&2
  if ! flock -w "$wait_limit" 9; then
    echo "install-deps: gave up after ${wait_limit} s: another run of tools/install-deps.sh still holds $lock; try again once it has finished" >&2
    exit 1
  fi
  find_missing
  if [ ${#missing[@]} -eq 0 ]; then
    exit 0
  fi
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q

# invoke-rc.d and deb-systemd-invoke ask policy-rc.d; 101 refuses the action.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
# Another apt (not one of these runs) may hold the dpkg lock for a while.
apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"

for entry in "${SERVICE_PACKAGES[@]}"; do
  package=${entry%%:*}
  service=${entry#*:}
  case " ${missing[*]} " in *" $package "*) ;; *) continue ;; esac
  if [ -d /run/systemd/system ]; then
    systemctl disable --now "$service" >/dev/null 2>&1 || true
  elif [ -x "/etc/init.d/$service" ]; then
    update-rc.d "$service" disable >/dev/null 2>&1 || true
    "/etc/init.d/$service" stop >/dev/null 2>&1 || true
  fi
done
