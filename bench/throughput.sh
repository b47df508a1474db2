#!/usr/bin/env bash
# Side-by-side depth throughput: one ostrel-simgw --burst stream read by our host path, by a
# third-party Node client (@stoqey/ib) and by a raw socket (the floor), then the ratios.
# Usage: bench/throughput.sh [build-dir]   (BURST=N changes the burst, 1000000 by default;
# ROUNDS=K runs the three K times against the same simulator and reports each round's best)
set -euo pipefail

build=${1:-build}
burst=${BURST:-1000000}
rounds=${ROUNDS:-1}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sim=$build/tools/simgw/ostrel-simgw
bench=$build/bench/ostrel_throughput_bench

for exe in "$sim" "$bench"; do
  if [[ ! -x $exe ]]; then
    echo "throughput: $exe is not built" >&2
    exit 1
  fi
done
have_node=1
if ! command -v node >/dev/null || [[ ! -d $root/node_modules/@stoqey/ib ]]; then
  echo "throughput: node or node_modules/@stoqey/ib missing; the peer column is left out" >&2
  have_node=0
fi

coproc SIM { exec "$sim" --port 0 --burst "$burst" --trade-rate 0; }
sim_pid=$SIM_PID
exec {sim_out}<&"${SIM[0]}"
stop_sim() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}
trap stop_sim EXIT

read -r -t 10 first <&"$sim_out" || true
if [[ ! $first =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]]; then
  echo "throughput: unexpected first line from ostrel-simgw: '$first'" >&2
  exit 1
fi
port=${BASH_REMATCH[1]}

# "<mode> messages=N seconds=S rate=R" -> R
rate_of() { sed -n 's/.* rate=\([0-9]*\).*/\1/p' <<<"$1"; }

best_ours=0 best_peer=0 best_raw=0
client_id=1
for ((round = 1; round <= rounds; round++)); do
  ours=$("$bench" --mode ours --port "$port" --client-id $((client_id++)) 2>/dev/null)
  echo "$ours"
  if ((have_node)); then
    peer=$(cd "$root" && node bench/peer_client.mjs "$port" $((client_id++)))
    echo "$peer"
    r=$(rate_of "$peer")
    if ((r > best_peer)); then best_peer=$r; fi
  fi
  raw=$("$bench" --mode raw --port "$port" --client-id $((client_id++)))
  echo "$raw"
  r=$(rate_of "$ours")
  if ((r > best_ours)); then best_ours=$r; fi
  r=$(rate_of "$raw")
  if ((r > best_raw)); then best_raw=$r; fi
done

echo "-- depth burst of $burst rows over loopback, $(nproc) cores, best of $rounds"
printf '%-34s %12s msg/s\n' "(a) ours: client -> channel -> book" "$best_ours"
if ((have_node)); then
  printf '%-34s %12s msg/s\n' "(b) peer: @stoqey/ib -> row map" "$best_peer"
fi
printf '%-34s %12s msg/s\n' "(c) floor: raw socket read" "$best_raw"
awk -v a="$best_ours" -v b="$best_peer" -v c="$best_raw" -v node="$have_node" 'BEGIN {
  if (node && b > 0) printf "a/b = %.2f (goal >= 10)\n", a / b
  if (c > 0) printf "a/c = %.2f (goal >= 0.5)\n", a / c
}'

# The same host path against a paced feed: rows come a few at a time, so every read and every hop
# is a wake-up of its own. The figure is CPU per row, beside the burst's.
stop_sim
trap - EXIT
paced_rate=${PACED_RATE:-2000}
coproc PACED { exec "$sim" --port 0 --rate "$paced_rate" --trade-rate 0; }
paced_pid=$PACED_PID
exec {paced_out}<&"${PACED[0]}"
trap 'kill "$paced_pid" 2>/dev/null || true; wait "$paced_pid" 2>/dev/null || true' EXIT
read -r -t 10 first <&"$paced_out" || true
if [[ ! $first =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]]; then
  echo "throughput: unexpected first line from ostrel-simgw: '$first'" >&2
  exit 1
fi
paced=$("$bench" --mode paced --port "${BASH_REMATCH[1]}" --symbol AAPL --client-id 1 2>/dev/null)
echo "$paced"
# Its floor: the same feed read by a raw socket with the same 10 ms gather. The difference is ours;
# the floor is the wake-ups, the reads and the kernel's TCP (the ACK of each read included).
paced_floor=$("$bench" --mode paced-raw --port "${BASH_REMATCH[1]}" --symbol AAPL --client-id 2 2>/dev/null)
echo "$paced_floor"
cpu_of() { sed -n 's/.* cpu_ns_per_msg=\([0-9]*\).*/\1/p' <<<"$1"; }
echo "-- CPU per depth row of the host path: burst $(cpu_of "$ours") ns, paced at $paced_rate/s $(cpu_of "$paced") ns (goal <= 2000; a raw socket with the same gather: $(cpu_of "$paced_floor") ns)"
