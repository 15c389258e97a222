#!/bin/bash
# Runs the whole benchmark suite once, single-threaded, then the host tool's
# thread scaling and its race against libvips and ImageMagick on a photo-sized
# picture, and writes out/bench/report.md and out/bench/throughput.png.
set -euo pipefail
mkdir -p out/bench
build/linux/bench/brisan_bench --benchmark_out=out/bench/results.json --benchmark_out_format=json \
  --benchmark_min_time="${BENCH_MIN_TIME:-0.2}" "$@"
extra=()
if [[ -x build/linux/tools/brisan ]]; then
  python3 scripts/tool_scaling.py build/linux/tools/brisan out/bench/tool_scaling.md
  python3 scripts/tool_peers.py build/linux/tools/brisan out/bench/tool_peers.md
  extra+=(out/bench/tool_scaling.md out/bench/tool_peers.md)
fi
python3 scripts/bench_report.py out/bench/results.json "${extra[@]}"
