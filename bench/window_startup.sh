#!/usr/bin/env bash
# Start-up of the real window under a virtual X server: program start to the page showing its
# state, and to the window mapped. Usage: bench/window_startup.sh [build-dir]
set -euo pipefail

build=${1:-build}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ostrel=$build/gui/host/ostrel
sim=$build/tools/simgw/ostrel-simgw

for tool in xvfb-run node xdotool WebKitWebDriver; do
  if ! command -v "$tool" >/dev/null; then
    echo "window_startup: $tool missing; skipped"
    exit 0
  fi
done
for exe in "$ostrel" "$sim"; do
  if [[ ! -x $exe ]]; then
    echo "window_startup: $exe is not built" >&2
    exit 1
  fi
done

exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  node "$root/bench/window_startup.mjs" "$(realpath "$ostrel")" "$(realpath "$sim")"
