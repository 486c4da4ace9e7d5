#!/usr/bin/env python3
"""Turns json_bench --benchmark_out files (JSON, with repetitions) into the markdown table of
RESULTS-json.md: the best CPU time of each case over all runs given, and the ratios to the two
yardsticks. The best time is used because other load on the machine only ever adds to it.

Usage: json_bench --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true \
                  --benchmark_out=out.json --benchmark_out_format=json
       bench/json_bench_report.py out.json [more.json ...]
"""
import json
import sys

best = {}
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"] if "run_name" in b else b["name"]
        ms = b["cpu_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        best[name] = min(ms, best.get(name, float("inf")))

inputs = []
for name in best:
    lib, case = name.split("/", 1)
    if case not in inputs:
        inputs.append(case)

print("| input | ours (parse+encode) | ours (stream reader+encode) | nlohmann | RapidJSON | nlohmann ÷ ours (goal ≥ 3) | ours ÷ RapidJSON (goal ≤ 1.5) |")
print("|---|---:|---:|---:|---:|---:|---:|")
for case in inputs:
    ours = best.get("ours/" + case)
    stream = best.get("ours_stream/" + case)
    nl = best.get("nlohmann/" + case)
    rj = best.get("rapidjson/" + case)
    fmt = lambda v: "—" if v is None else f"{v:.2f} ms"
    print(f"| {case} | {fmt(ours)} | {fmt(stream)} | {fmt(nl)} | {fmt(rj)} | {nl / ours:.2f}× | {ours / rj:.2f}× |")
