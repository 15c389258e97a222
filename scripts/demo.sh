#!/bin/bash
# Runs the host tool's demo when it is built; otherwise starts the module on
# the stand-in host and shows what startup installed.
set -euo pipefail
if [[ -x build/linux/tools/brisan ]]; then
  exec build/linux/tools/brisan demo out/demo
fi
exec build/linux/hostsim/brisan_startup build/linux/Brisan.so
