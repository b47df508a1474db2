#!/usr/bin/env bash
# The real window under a virtual X server, against the simulated gateway: start-up, CPU time and
# memory on five feeds beside the engine's floor (the busy feed in the levels view and in the price
# ladder), and the book's redraw time in WebKitGTK. They print figures and assert
# nothing. Usage: bench/window.sh [build-dir] [startup|cpu|redraw ...] (all three by default)
set -euo pipefail

build=${1:-build}
shift || true
benches=("$@")
[[ ${#benches[@]} -gt 0 ]] || benches=(startup cpu redraw)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ostrel=$build/gui/host/ostrel
sim=$build/tools/simgw/ostrel-simgw

for tool in xvfb-run node xdotool WebKitWebDriver; do
  if ! command -v "$tool" >/dev/null; then
    echo "window: $tool missing; skipped"
    exit 0
  fi
done
for exe in "$ostrel" "$sim"; do
  if [[ ! -x $exe ]]; then
    echo "window: $exe is not built" >&2
    exit 1
  fi
done
ostrel=$(realpath "$ostrel")
sim=$(realpath "$sim")

status=0
for bench in "${benches[@]}"; do
  case $bench in
    startup) args=("$ostrel" "$sim") ;;
    cpu)
      args=("$ostrel" "$sim")
      [[ -x $build/bench/ostrel-engine-floor ]] && args+=("$(realpath "$build/bench/ostrel-engine-floor")")
      ;;
    redraw) args=("$ostrel") ;;
    *) echo "window: no bench named $bench" >&2; exit 2 ;;
  esac
  # -noreset: a reset when the last client leaves refuses whoever connects meanwhile.
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -noreset" \
    node "$root/bench/window_$bench.mjs" "${args[@]}" || status=1
done
exit $status
