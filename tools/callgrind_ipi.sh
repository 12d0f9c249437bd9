#!/usr/bin/env bash
# Host instructions per guest instruction of one benchmark, counted by callgrind (independent of
# the host's load): two runs of fixed iteration counts, differenced, so that setup, boot and the
# benchmark library's own work cancel out.
#   tools/callgrind_ipi.sh [--build DIR] BENCHMARK [ITERATIONS_SMALL ITERATIONS_LARGE]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ "${1:-}" = "--build" ]; then build=$2; shift 2; fi
name=${1:?usage: tools/callgrind_ipi.sh [--build DIR] BENCHMARK [N1 N2]}
n1=${2:-20}
n2=${3:-120}
bin=$build/bench/pellorn_bench
[ -x "$bin" ] || { echo "no $bin: build with benchmarks first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

run() {  # iterations -> "host_instructions guest_instructions"
  PELLORN_BENCH_ITERATIONS=$1 valgrind --tool=callgrind --callgrind-out-file="$tmp/out" \
    "$bin" --benchmark_filter="^$name(/|\$)" --benchmark_format=json >"$tmp/json" 2>"$tmp/log"
  local ir guest
  ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$tmp/log")
  guest=$(sed -n 's/.*"guest_insns": \([0-9.e+]*\).*/\1/p' "$tmp/json" | head -n 1)
  [ -n "$ir" ] && [ -n "$guest" ] || { echo "no figures from $name:" >&2; cat "$tmp/log" "$tmp/json" >&2; exit 1; }
  echo "$ir $guest"
}
read -r ir1 g1 < <(run "$n1")
read -r ir2 g2 < <(run "$n2")
awk -v a="$ir1" -v b="$ir2" -v c="$g1" -v d="$g2" -v n="$name" \
  'BEGIN { printf "%s: %.2f host instructions per guest instruction (%d guest instructions)\n", n, (b - a) / (d - c), d - c }'
