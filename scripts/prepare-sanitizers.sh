#!/bin/bash
# The sanitizer runtimes of GCC 12 and 13 lay out their shadow memory for at
# most 28 bits of mmap address randomisation: with more (some kernels default
# to 32), ThreadSanitizer stops with "unexpected memory mapping" and
# AddressSanitizer can loop on its own deadly signal. As root this lowers the
# setting to 28; where it cannot, it says what to run and lets the runs try.
set -euo pipefail
setting=/proc/sys/vm/mmap_rnd_bits
[[ -r "$setting" ]] || exit 0
bits=$(cat "$setting")
(( bits <= 28 )) && exit 0
if [[ $(id -u) -eq 0 ]] && echo 28 > "$setting" 2>/dev/null; then
  echo "vm.mmap_rnd_bits lowered from $bits to 28 for the sanitizer runs"
  exit 0
fi
echo "warning: vm.mmap_rnd_bits is $bits and cannot be lowered here; if the sanitizer runs fail to map" \
  "their memory, run: sudo sysctl vm.mmap_rnd_bits=28" >&2
exit 0
