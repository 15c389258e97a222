#!/bin/sh
# Runs a Windows program under Wine, with the prefix inside the build tree
# (BRISAN_WINEPREFIX, default build/windows/wineprefix beside this script).
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX="${BRISAN_WINEPREFIX:-$here/../build/windows/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
for wine in "${WINE:-}" /usr/lib/wine/wine64 "$(command -v wine64 2>/dev/null)" "$(command -v wine 2>/dev/null)"; do
  [ -n "$wine" ] && [ -x "$wine" ] && exec "$wine" "$@"
done
echo "wine-run.sh: no Wine found (install the wine64 package)" >&2
exit 127
