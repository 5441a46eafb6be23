#!/usr/bin/env bash
# Runs the SQL layer's benchmarks and their baseline (SQLite alone, without
# libQKBase) one after the other, medians of 5, and prints ratio = baseline
# time / our time (above 1: we are faster).
#   bench/sql_bench.sh [build folder, default build/rel]
set -euo pipefail
build=${1:-build/rel}
out=$(mktemp -d)
args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json)
"$build/bench/sql_baseline" "${args[@]}" > "$out/baseline.json"
"$build/bench/sql_bench" "${args[@]}" > "$out/ours.json"
python3 - "$out/baseline.json" "$out/ours.json" <<'PY'
import json, sys
def medians(path):
    runs = json.load(open(path))["benchmarks"]
    return {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
base, ours = medians(sys.argv[1]), medians(sys.argv[2])
pairs = [
    ("100k rows, batches of 1000, :memory:", "BM_Exec/0", "BM_ExecText/0"),
    ("100k rows, batches of 1000, file synchronous=OFF", "BM_Exec/1", "BM_ExecText/1"),
    ("100k rows, batches of 1000, file defaults", "BM_Exec/2", "BM_ExecText/2"),
    ("100k rows read (getRow/getNextFiled vs step/column)", "BM_ReadRows", "BM_ReadRaw"),
    ("backup of ~100 MB vs sqlite3 .backup", "BM_Backup", "BM_CliBackup"),
    ("dump of 20 tables vs sqlite3 .dump | sqlite3", "BM_Dump", "BM_CliDump"),
]
print("| case | ours (ms) | baseline (ms) | ratio |")
print("|---|---|---|---|")
for name, o, b in pairs:
    print(f"| {name} | {ours[o]:.1f} | {base[b]:.1f} | {base[b] / ours[o]:.2f} |")
for arg, target in (("0", ":memory:"), ("1", "file synchronous=OFF"), ("2", "file defaults")):
    print(f"| prepare/bind/step, {target} (reported) | | {base['BM_PrepareBindStep/' + arg]:.1f} | |")
PY
rm -rf "$out"
