#!/usr/bin/env bash
# Runs the SQL layer's benchmarks (sql_bench, sql_cache_bench) and their
# baseline (SQLite alone, without libQKBase) side by side: the programs take
# turns five times, so load on the machine falls on all alike. Prints medians of the five runs and
# ratio = baseline time / our time (above 1: we are faster), for wall time
# and for CPU time.
#   bench/sql_bench.sh [build folder, default build/rel]
set -euo pipefail
build=${1:-build/rel}
out=$(mktemp -d)
for run in 1 2 3 4 5; do
  "$build/bench/sql_baseline" --benchmark_format=json > "$out/baseline-$run.json"
  "$build/bench/sql_bench" --benchmark_format=json > "$out/ours-$run.json"
  "$build/bench/sql_cache_bench" --benchmark_format=json > "$out/ours-cache-$run.json"
done
python3 - "$out" <<'PY'
import glob, json, statistics, sys
def medians(kind, field):
    times = {}
    for path in glob.glob(f"{sys.argv[1]}/{kind}-*.json"):
        for r in json.load(open(path))["benchmarks"]:
            times.setdefault(r["run_name"], []).append(r[field])
    return {name: statistics.median(values) for name, values in times.items()}
pairs = [
    ("100k rows, batches of 1000, :memory:", "BM_Exec/0", "BM_ExecText/0"),
    ("100k rows, batches of 1000, file synchronous=OFF", "BM_Exec/1", "BM_ExecText/1"),
    ("100k rows, batches of 1000, file defaults", "BM_Exec/2", "BM_ExecText/2"),
    ("100k rows read: getRow/getNextFiled vs step/column", "BM_ReadRows", "BM_ReadRaw"),
    ("backup of ~100 MB vs sqlite3 .backup", "BM_Backup", "BM_CliBackup"),
    ("dump of 20 tables vs sqlite3 .dump piped into sqlite3", "BM_Dump", "BM_CliDump"),
    ("100k rows, one _exec each into the cache, flushed by 1000, vs _exec batches of 1000, :memory:",
     "BM_CacheBatches/0", "BM_DirectBatches/0"),
    ("the same, file synchronous=OFF", "BM_CacheBatches/1", "BM_DirectBatches/1"),
    ("100k rows from 4 threads under the allocator hooks vs SQLite's own allocator",
     "BM_ThreadInsertsHooked/real_time", "BM_ThreadInserts/real_time"),
]
# Names differ between the programs: one table of each.
wall_b = wall_o = {**medians("baseline", "real_time"), **medians("ours", "real_time")}
cpu_b = cpu_o = {**medians("baseline", "cpu_time"), **medians("ours", "cpu_time")}
print("| case | ours wall (ms) | baseline wall (ms) | wall ratio | CPU ratio |")
print("|---|---|---|---|---|")
for name, o, b in pairs:
    print(f"| {name} | {wall_o[o]:.1f} | {wall_b[b]:.1f} | {wall_b[b] / wall_o[o]:.2f} | {cpu_b[b] / cpu_o[o]:.2f} |")
for arg, target in (("0", ":memory:"), ("1", "file synchronous=OFF"), ("2", "file defaults")):
    print(f"| prepare/bind/step of the same rows, {target} (reported) | | {wall_b['BM_PrepareBindStep/' + arg]:.1f} | | |")
PY
rm -rf "$out"
