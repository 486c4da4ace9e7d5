#!/usr/bin/env python3
"""Turns json_bench --benchmark_out files (JSON, with repetitions) into the markdown table of
RESULTS-json.md: the MEDIAN CPU time of each case over all repetitions of all files given, and
the ratios to the two yardsticks. Medians, not best times: a best time rewards one lucky
repetition, a median is what a run usually gets.

With --goal-rows it prints instead the JSON goals as rows of scripts/bench.sh's table
(| measurement | median | range | goal | verdict |): the median is the ratio of the medians, the
range the ratios of the repetitions taken in turn (the first of one case against the first of the
other, and so on).

Usage: json_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
                  --benchmark_out=out.json --benchmark_out_format=json
       bench/json_bench_report.py [--goal-rows] out.json [more.json ...]
"""
import json
import statistics
import sys

# Ours ÷ RapidJSON before the third round of work on speed (medians of CPU time, 14 Dec 2026,
# docs/performance.md and RESULTS-json.md): these cases may not get slower relative to RapidJSON
# (a ratio 5 % over its reference is still within this machine's noise).
TODAY_RATIO = {
    "text_resource_16MB": 0.51,
    "numbers": 1.36,
    "deep_10000": 1.52,
}

args = sys.argv[1:]
goal_rows = "--goal-rows" in args
paths = [a for a in args if a != "--goal-rows"]

times = {}  # name -> [ms per repetition, in order]
for path in paths:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"] if "run_name" in b else b["name"]
        ms = b["cpu_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        times.setdefault(name, []).append(ms)

med = {name: statistics.median(v) for name, v in times.items()}


def ratio_rows(a, b):
    """median(a) / median(b), and the min and max of the ratios of repetitions taken in turn."""
    if a not in times or b not in times:
        return None
    per = [x / y for x, y in zip(times[a], times[b])]
    return med[a] / med[b], min(per), max(per)


if goal_rows:
    def row(label, r, goal, ok):
        if r is None:
            print(f"| **goal** JSON {label} | not measured | | {goal} | |")
            return
        m, lo, hi = r
        print(f"| **goal** JSON {label} | {m:.2f} | {lo:.2f}-{hi:.2f} | {goal} | {'met' if ok(m) else 'NOT met'} |")

    for ours in ("ours", "ours_stream"):
        row(f"tools_list_1MB: {ours} ÷ RapidJSON", ratio_rows(f"{ours}/tools_list_1MB", "rapidjson/tools_list_1MB"),
            "≤ 1.2", lambda m: m <= 1.2)
    for ours in ("ours", "ours_stream"):
        row(f"tools_list_1MB: nlohmann ÷ {ours}", ratio_rows("nlohmann/tools_list_1MB", f"{ours}/tools_list_1MB"),
            "≥ 3", lambda m: m >= 3)
    for case, base in TODAY_RATIO.items():
        row(f"{case}: ours ÷ RapidJSON (14 Dec: {base:.2f})", ratio_rows(f"ours/{case}", f"rapidjson/{case}"),
            f"≤ {base * 1.05:.2f}", lambda m, base=base: m <= base * 1.05)
    sys.exit(0)

order = ["tools_list_1MB", "text_resource_16MB", "numbers", "deep_10000"]
inputs = sorted({name.split("/", 1)[1] for name in med}, key=lambda c: (order.index(c) if c in order else len(order), c))

reps = max((len(v) for v in times.values()), default=0)
print(f"| input (median of {reps} repetitions) | ours (parse+encode) | ours (stream reader+encode) | nlohmann | RapidJSON "
      "| nlohmann ÷ ours | ours ÷ RapidJSON | ours_stream ÷ RapidJSON |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
for case in inputs:
    ours = med.get("ours/" + case)
    stream = med.get("ours_stream/" + case)
    nl = med.get("nlohmann/" + case)
    rj = med.get("rapidjson/" + case)
    fmt = lambda v: "—" if v is None else f"{v:.2f} ms"
    div = lambda a, b: "—" if a is None or b is None else f"{a / b:.2f}×"
    print(f"| {case} | {fmt(ours)} | {fmt(stream)} | {fmt(nl)} | {fmt(rj)} | {div(nl, ours)} | {div(ours, rj)} "
          f"| {div(stream, rj)} |")
