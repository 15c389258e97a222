#!/bin/bash
# Runs the whole benchmark suite once, single-threaded, into out/bench/.
set -euo pipefail
mkdir -p out/bench
build/linux/bench/brisan_bench --benchmark_out=out/bench/results.json --benchmark_out_format=json \
  --benchmark_counters_tabular=true "$@"
