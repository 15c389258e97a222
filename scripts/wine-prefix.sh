#!/bin/bash
# Creates the Wine prefix inside the build tree once, before tests run in
# parallel (Wine must not set up one prefix from several processes at once).
set -euo pipefail
prefix="${1:-build/windows/wineprefix}"
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
if [[ ! -f "$prefix/system.reg" ]]; then
  echo "Creating the Wine prefix in $prefix"
  WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w || true
fi
[[ -f "$prefix/system.reg" ]] || { echo "Wine prefix could not be created in $prefix" >&2; exit 1; }
