#!/usr/bin/env bash
# Recording and replay figures:
#  1. CPU of the host's depth path per row, with --record and without, alternating rounds
#     against one ostrel-simgw --burst (process CPU: the writer thread's compression counts);
#  2. bytes on disk per depth row of those recordings;
#  3. rows per second of one of them replayed at --speed max into the same depth path, beside
#     the live burst's rate.
# Usage: bench/record.sh [build-dir]   (BURST=N rows per round, 300000 by default; ROUNDS=K
# pairs of rounds, 5 by default)
set -euo pipefail

build=${1:-build}
burst=${BURST:-300000}
rounds=${ROUNDS:-5}
sim=$build/tools/simgw/ostrel-simgw
bench=$build/bench/ostrel_throughput_bench
for exe in "$sim" "$bench"; do
  if [[ ! -x $exe ]]; then
    echo "record: $exe is not built" >&2
    exit 1
  fi
done
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts ostrel-simgw with the given switches; sets $port.
start_sim() {
  "$sim" --port 0 "$@" >"$work/sim.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do
    if [[ -s $work/sim.out ]]; then break; fi
    sleep 0.1
  done
  local first
  read -r first <"$work/sim.out"
  if [[ ! $first =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]]; then
    echo "record: unexpected first line from ostrel-simgw: '$first'" >&2
    exit 1
  fi
  port=${BASH_REMATCH[1]}
}

field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }

start_sim --burst "$burst" --trade-rate 0
client_id=1
off=() on=() on_path=() writer=() per_row=() live_rate=()
for ((round = 1; round <= rounds; round++)); do
  line=$("$bench" --mode ours --port "$port" --client-id $((client_id++)) 2>/dev/null)
  echo "off: $line"
  off+=("$(field cpu_ns_per_msg "$line")")
  live_rate+=("$(field rate "$line")")
  file=$work/round$round.rec
  line=$("$bench" --mode ours --port "$port" --client-id $((client_id++)) --record "$file" 2>/dev/null)
  echo "on:  $line"
  on+=("$(field cpu_ns_per_msg "$line")")
  on_path+=("$(field depth_path_cpu_ns_per_msg "$line")")
  writer+=("$(field writer_cpu_ns_per_msg "$line")")
  per_row+=("$(field bytes_per_row "$line")")
done

start_sim --replay "$work/round1.rec" --speed max
replay_rate=()
for ((round = 1; round <= rounds; round++)); do
  line=$("$bench" --mode ours --port "$port" --client-id $((client_id++)) 2>/dev/null)
  echo "replay: $line"
  replay_rate+=("$(field rate "$line")")
  # The replay keeps its last segment's connection open; a new client gets it again.
done

# median FORMAT VALUE...
median() {
  local format=$1
  shift
  printf '%s\n' "$@" | sort -g |
    awk -v f="$format" '{a[NR]=$1} END {printf f "\n", (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'
}
m_off=$(median %.0f "${off[@]}")
m_on=$(median %.0f "${on[@]}")
m_path=$(median %.0f "${on_path[@]}")
echo "-- recording: depth burst of $burst rows, $rounds rounds each way alternating, $(nproc) cores, medians"
printf '%-44s %10s ns\n' "depth path CPU per row, --record off" "$m_off"
printf '%-44s %10s ns\n' "depth path CPU per row, --record on" "$m_path"
printf '%-44s %10s ns\n' "  the writer thread beside it, per row" "$(median %.0f "${writer[@]}")"
printf '%-44s %10s ns\n' "  the whole process, per row" "$m_on"
awk -v a="$m_path" -v b="$m_off" 'BEGIN { printf "depth path on/off = %.3f (goal <= 1.15)\n", a / b }'
awk -v a="$m_on" -v b="$m_off" 'BEGIN { printf "whole process on/off = %.3f\n", a / b }'
printf '%-44s %10s bytes\n' "on disk per depth row (zstd level 1)" "$(median %.2f "${per_row[@]}")"
printf '%-44s %10s rows/s\n' "live burst into the depth path" "$(median %.0f "${live_rate[@]}")"
printf '%-44s %10s rows/s\n' "replay --speed max into the depth path" "$(median %.0f "${replay_rate[@]}")"
