#!/usr/bin/env bash
# CPU time and memory of the real window (program, WebKit web and network processes) on a quiet,
# a demo and a busy simulated feed, under a virtual X server. Usage: bench/window_cpu.sh [build-dir]
# (SETTLE_SECONDS and WINDOW_SECONDS change the 5 s wait after connecting and the 15 s measured.)
set -euo pipefail

build=${1:-build}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ostrel=$build/gui/host/ostrel
sim=$build/tools/simgw/ostrel-simgw

for tool in xvfb-run node xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "window_cpu: $tool missing; skipped"
    exit 0
  fi
done
for exe in "$ostrel" "$sim"; do
  if [[ ! -x $exe ]]; then
    echo "window_cpu: $exe is not built" >&2
    exit 1
  fi
done

exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  node "$root/bench/window_cpu.mjs" "$(realpath "$ostrel")" "$(realpath "$sim")"
