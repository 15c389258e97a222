#!/bin/bash
# Runs every fuzzer for the given number of seconds; what they find stays in
# build/fuzz/tests/fuzz/found/, crashes in build/fuzz/crashes/.
set -euo pipefail
seconds="${1:-300}"
mkdir -p build/fuzz/crashes
for fuzzer in build/fuzz/tests/fuzz/*_fuzzer; do
  name=$(basename "$fuzzer")
  mkdir -p "build/fuzz/tests/fuzz/found/$name"
  echo "== $name for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -max_len=4096 -artifact_prefix=build/fuzz/crashes/ \
    "build/fuzz/tests/fuzz/found/$name" "tests/fuzz/corpus/$name"
done
