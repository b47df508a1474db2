#!/usr/bin/env bash
# Book redraw time in the real window's engine (WebKitGTK) under a virtual X server.
# Usage: bench/window_redraw.sh [build-dir]
set -euo pipefail

build=${1:-build}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ostrel=$build/gui/host/ostrel

for tool in xvfb-run node; do
  if ! command -v "$tool" >/dev/null; then
    echo "window_redraw: $tool missing; skipped"
    exit 0
  fi
done
if [[ ! -x $ostrel ]]; then
  echo "window_redraw: $ostrel is not built" >&2
  exit 1
fi

exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  node "$root/bench/window_redraw.mjs" "$(realpath "$ostrel")"
