#!/usr/bin/env bash
# Runs the SQL layer's benchmarks (sql_bench, sql_cache_bench) and their
# baseline (SQLite alone, without libQKBase) side by side: case by case, the
# baseline's run and ours take turns (which goes first alternates), so load on
# the machine falls on both alike. Prints medians of the rounds and
# ratio = baseline time / our time (above 1: we are faster), for wall time
# and for CPU time (the process's, for the threaded and cached cases).
#   bench/sql_bench.sh [build folder, default build/rel] [rounds, default 5]
set -euo pipefail
build=${1:-build/rel}
rounds=${2:-5}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# name | our program | our case | baseline program | baseline case
cases=(
  "100k rows, _exec batches of 1000, :memory:|sql_bench|BM_Exec/0|sql_baseline|BM_ExecText/0"
  "100k rows, _exec batches of 1000, file synchronous=OFF|sql_bench|BM_Exec/1|sql_baseline|BM_ExecText/1"
  "100k rows, _exec batches of 1000, file defaults|sql_bench|BM_Exec/2|sql_baseline|BM_ExecText/2"
  "100k rows read: getRow/getNextFiled vs step/column|sql_bench|BM_ReadRows|sql_baseline|BM_ReadRaw"
  "backup of ~100 MB vs sqlite3 .backup|sql_bench|BM_Backup|sql_baseline|BM_CliBackup"
  "dump of 20 tables vs sqlite3 .dump piped into sqlite3|sql_bench|BM_Dump|sql_baseline|BM_CliDump"
  "100k rows, one _exec each into the cache, flushed by 1000, vs _exec batches of 1000, :memory:|sql_cache_bench|BM_CacheBatches/0|sql_cache_bench|BM_DirectBatches/0"
  "the same, file synchronous=OFF|sql_cache_bench|BM_CacheBatches/1|sql_cache_bench|BM_DirectBatches/1"
  "100k rows from 4 threads, hooks vs SQLite's own allocator|sql_cache_bench|BM_ThreadInsertsHooked|sql_baseline|BM_ThreadInserts"
  "1M sqlite3_malloc/sqlite3_free, hooks vs SQLite's own allocator|sql_cache_bench|BM_AllocationsHooked|sql_baseline|BM_Allocations"
)

runCase() {  # program case result-file
  # The library's log lines go to stdout: the figures go to their own file.
  "$build/bench/$1" --benchmark_filter="^$2(/|\$)" --benchmark_out="$3" --benchmark_out_format=json > /dev/null 2>&1
}

for round in $(seq 1 "$rounds"); do
  for i in "${!cases[@]}"; do
    IFS='|' read -r _ ours oursCase base baseCase <<< "${cases[$i]}"
    if (( round % 2 )); then
      runCase "$base" "$baseCase" "$out/base-$i-$round.json"
      runCase "$ours" "$oursCase" "$out/ours-$i-$round.json"
    else
      runCase "$ours" "$oursCase" "$out/ours-$i-$round.json"
      runCase "$base" "$baseCase" "$out/base-$i-$round.json"
    fi
  done
  runCase sql_baseline BM_PrepareBindStep "$out/pbs-$round.json"
done

printf '%s\n' "${cases[@]}" > "$out/cases"
python3 - "$out" "$rounds" <<'PY'
import json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
def times(path):
    rows = [r for r in json.load(open(path))["benchmarks"] if r.get("run_type", "iteration") == "iteration"]
    return {r["run_name"]: (r["real_time"], r["cpu_time"]) for r in rows}
def median(kind, i, index):
    values = []
    for run in range(1, rounds + 1):
        values += [t[index] for t in times(f"{out}/{kind}-{i}-{run}.json").values()]
    return statistics.median(values)
print(f"| case | ours wall (ms) | baseline wall (ms) | wall ratio | ours CPU (ms) | baseline CPU (ms) | CPU ratio |")
print("|---|---|---|---|---|---|---|")
for i, line in enumerate(open(f"{out}/cases").read().splitlines()):
    name = line.split("|")[0]
    ow, bw, oc, bc = median("ours", i, 0), median("base", i, 0), median("ours", i, 1), median("base", i, 1)
    print(f"| {name} | {ow:.1f} | {bw:.1f} | {bw / ow:.2f} | {oc:.1f} | {bc:.1f} | {bc / oc:.2f} |")
pbs = {}
for run in range(1, rounds + 1):
    for name, t in times(f"{out}/pbs-{run}.json").items():
        pbs.setdefault(name, []).append(t[0])
for name, values in sorted(pbs.items()):
    print(f"| prepare/bind/step of the same rows ({name}, reported) | | {statistics.median(values):.1f} | | | | |")
PY
