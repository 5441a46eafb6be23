#!/usr/bin/env bash
# A/B of the HTTP server's keep-alive cost: two commits built in Release, then
# http_server_bench's KeepAliveHello case run on each in turn (which goes
# first alternates from pair to pair, so a load that drifts falls on both
# alike). Prints each run's CPU per request of our server (user and system
# time of the bench process over its wrk runs, median of the case's 5
# repetitions), nginx's of the same run, and the medians over the pairs with
# ratio = B / A.
#   bench/ab_keepalive.sh [--instructions] COMMIT_A FOLDER_A COMMIT_B FOLDER_B [PAIRS] [FILTER]
# --instructions: instead of the timed pairs, counts the server's user-space
# instructions, malloc calls and mutex locks a request under callgrind
# (tools' hello_server, 8 keep-alive connections taking 1000 requests each,
# one at a time as wrk does; only those requests are counted). The counts do
# not depend on the machine's load.
# Each FOLDER is a worktree of this repository at its COMMIT: added (detached)
# when missing; an existing one must already be at COMMIT. The build goes
# into FOLDER/build/release. PAIRS defaults to 5, FILTER to
# KeepAliveHello/64. A pair takes about two minutes. The bench pins our
# server to cores 0-1 and its clients to 2-3: keep other work off those
# cores while it runs.
set -euo pipefail
instructions=false
if [[ ${1:-} == --instructions ]]; then
  instructions=true
  shift
fi
if (( $# < 4 )); then
  sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
commitA=$1 folderA=$2 commitB=$3 folderB=$4
pairs=${5:-5}
filter=${6:-KeepAliveHello/64}
repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
jobs=${JOBS:-4}

build() {  # commit folder
  if [[ ! -e "$2" ]]; then
    git -C "$repo" worktree add --detach "$2" "$1" > /dev/null
  elif [[ $(git -C "$2" rev-parse HEAD) != $(git -C "$repo" rev-parse "$1^{commit}") ]]; then
    echo "$2 is not at $1" >&2
    exit 2
  fi
  cmake -S "$2" -B "$2/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQK_SANITIZE=plain > /dev/null
  ninja -C "$2/build/release" -j "$jobs" http_server_bench hello_server > /dev/null
}
build "$commitA" "$folderA"
build "$commitB" "$folderB"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if $instructions; then
  cat > "$out/client.py" <<'PY'
import socket, sys, time
port, conns, control = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
request = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
socks = []
for _ in range(conns):
    for attempt in range(600):
        try:
            s = socket.create_connection(("127.0.0.1", port))
            break
        except OSError:
            time.sleep(0.1)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    socks.append(s)
def answer(s):
    got = b""
    while True:
        piece = s.recv(4096)
        if not piece:
            sys.exit("closed by the server")
        got += piece
        end = got.find(b"\r\n\r\n")
        if end >= 0 and got.startswith(b"HTTP/1.1 200") and len(got) >= end + 4 + 5:
            return
with open(control) as lines:
    for line in lines:
        rounds_now = int(line)
        for _ in range(rounds_now):
            for s in socks: s.sendall(request)
            for s in socks: answer(s)
        print("done", flush=True)
PY
  count() {  # folder tag
    local port
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/cg-$2" \
      "$1/build/release/bin/hello_server" server "$port" 600 2 > /dev/null 2>&1 &
    local server=$!
    mkfifo "$out/control-$2"
    python3 "$out/client.py" "$port" 8 "$out/control-$2" > "$out/client-$2" &
    local client=$!
    exec 3> "$out/control-$2"
    echo 20 >&3  # connections made and warm
    until grep -q done "$out/client-$2"; do sleep 0.2; done
    callgrind_control -i on "$server" > /dev/null 2>&1
    echo 1000 >&3
    until (( $(grep -c done "$out/client-$2") == 2 )); do sleep 0.2; done
    callgrind_control -i off "$server" > /dev/null 2>&1
    callgrind_control -d "$server" > /dev/null 2>&1
    exec 3>&-
    wait "$client"
    kill "$server"
    wait "$server" 2> /dev/null || true
  }
  count "$folderA" a
  count "$folderB" b
  python3 - "$out" "$commitA" "$commitB" <<'PY'
import collections, glob, re, sys
out, a, b = sys.argv[1], sys.argv[2], sys.argv[3]
requests = 8 * 1000
def figures(tag):
    path = sorted(glob.glob(f"{out}/cg-{tag}.*"))[0]
    names, calls, total, callee = {}, collections.Counter(), 0, None
    for line in open(path):
        m = re.match(r"^c?fn=\((\d+)\)(?: (.*))?$", line)
        if m:
            if m.group(2): names[m.group(1)] = m.group(2)
            callee = m.group(1) if line.startswith("cfn") else None
        elif line.startswith("calls=") and callee:
            calls[callee] += int(line.split("=")[1].split()[0])
        elif line.startswith(("summary:", "totals:")):
            total = int(line.split()[1])
    def called(pattern):
        return sum(c for i, c in calls.items() if re.search(pattern, names.get(i, "")))
    return total / requests, called(r"(^|:)malloc$") / requests, called(r"(^|:)pthread_mutex_lock(@|$)") / requests
fa, fb = figures("a"), figures("b")
print(f"A = {a}, B = {b}; hello_server under callgrind, per request")
print("| | instructions | malloc | mutex locks |")
print("|---|---|---|---|")
print(f"| A | {fa[0]:,.0f} | {fa[1]:.2f} | {fa[2]:.2f} |")
print(f"| B | {fb[0]:,.0f} | {fb[1]:.2f} | {fb[2]:.2f} |")
print(f"instructions B / A = {fb[0] / fa[0]:.3f}")
PY
  exit 0
fi
run() {  # folder result-file
  # The library's log lines go to stdout: the figures go to their own file.
  "$1/build/release/bench/http_server_bench" --benchmark_filter="$filter" \
    --benchmark_out="$2" --benchmark_out_format=json > /dev/null 2>&1
}
for pair in $(seq 1 "$pairs"); do
  if (( pair % 2 )); then
    run "$folderA" "$out/a-$pair.json"
    run "$folderB" "$out/b-$pair.json"
  else
    run "$folderB" "$out/b-$pair.json"
    run "$folderA" "$out/a-$pair.json"
  fi
  echo "pair $pair of $pairs done (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done

python3 - "$out" "$pairs" "$commitA" "$commitB" <<'PY'
import json, statistics, sys
out, pairs, a, b = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def figures(path):
    rows = [r for r in json.load(open(path))["benchmarks"] if r.get("run_type", "iteration") == "iteration"]
    r = rows[0]
    return r["ours_cpu_us_req"], r["nginx_cpu_us_req"], r["ours_req_s"], r["ratio"]
print(f"A = {a}, B = {b}; CPU µs a request (ours / nginx), ours req/s, ours/nginx rate")
print("| pair | first | A: CPU ours / nginx | B: CPU ours / nginx | B / A (ours CPU) | A req/s (ratio) | B req/s (ratio) |")
print("|---|---|---|---|---|---|---|")
ca, cb = [], []
for p in range(1, pairs + 1):
    fa, fb = figures(f"{out}/a-{p}.json"), figures(f"{out}/b-{p}.json")
    ca.append(fa[0]); cb.append(fb[0])
    print(f"| {p} | {'A' if p % 2 else 'B'} | {fa[0]:.2f} / {fa[1]:.2f} | {fb[0]:.2f} / {fb[1]:.2f} | "
          f"{fb[0] / fa[0]:.3f} | {fa[2]:,.0f} ({fa[3]:.2f}) | {fb[2]:,.0f} ({fb[3]:.2f}) |")
ma, mb = statistics.median(ca), statistics.median(cb)
print(f"median CPU per request: A {ma:.2f} µs, B {mb:.2f} µs, B / A = {mb / ma:.3f}")
PY
