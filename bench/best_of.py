#!/usr/bin/env python3
"""Best repetition of each benchmark in a Google Benchmark JSON report.

On a shared machine the fastest repetition (least CPU time) is the closest
estimate of the uncontended cost. Prints CPU time and throughput in GB/s
(10^9 bytes per second) for benchmarks that set bytes processed.

    ./seal_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
        --benchmark_min_time=0.1 --benchmark_format=json > out.json
    bench/best_of.py out.json
"""
import json
import sys

report = json.load(open(sys.argv[1]) if len(sys.argv) > 1 else sys.stdin)
best = {}
for run in report["benchmarks"]:
    if run.get("run_type") != "iteration":
        continue
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run.get("time_unit", "ns")]
    seconds = run["cpu_time"] * scale
    name = run["run_name"]
    if name not in best or seconds < best[name][0]:
        best[name] = (seconds, run.get("bytes_per_second", 0) * seconds / 1.0)
for name in sorted(best, key=lambda n: (n.split("/")[0], int(n.split("/")[1]) if "/" in n else 0)):
    seconds, nbytes = best[name]
    rate = f"{nbytes / seconds / 1e9:6.2f} GB/s" if nbytes else ""
    print(f"{name:28s} {seconds * 1e6:12.1f} us  {rate}")
