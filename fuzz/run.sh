#!/usr/bin/env bash
# Runs each fuzz target for a fixed time: fuzz/run.sh [SECONDS] [BUILD_DIR] (default 45 s each,
# build/). The targets come from `cmake --build BUILD_DIR --target pellorn_fuzz`. The corpora
# start from fuzz/seeds and the build's own fixtures (the built-in ROM, the demo floppy); they
# grow in BUILD_DIR/fuzz/corpus, so a later run goes on from there. A crash, hang or mismatch
# leaves its input in BUILD_DIR/fuzz/findings and makes the exit status non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-45}
build=${2:-build}
bin="$build/fuzz/build"
work="$build/fuzz"
mkdir -p "$work/corpus/cpu" "$work/corpus/machine" "$work/findings"
cp -n fuzz/seeds/cpu/* "$work/corpus/cpu/"
cp -n fuzz/seeds/machine/* "$work/corpus/machine/"
# Fixtures of the build: the ROM as a ROM input (kind 1), the demo disk's first sectors as a
# 1.44 MB floppy (kind 2, layout 6).
if [ -f "$build/rom/pellorn_bios.bin" ]; then
  { printf '\001'; cat "$build/rom/pellorn_bios.bin"; } > "$work/corpus/machine/rom_builtin"
fi
if [ -f "$build/tools/demo/demo-floppy.img" ]; then
  { printf '\002\006'; head -c 4096 "$build/tools/demo/demo-floppy.img"; } > "$work/corpus/machine/floppy_demo"
fi
status=0
for target in cpu machine; do
  max_len=1024
  [ "$target" = machine ] && max_len=70000
  log="$work/$target.log"
  if ! "$bin/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb=4096 \
       -print_final_stats=1 -artifact_prefix="$work/findings/${target}-" "$work/corpus/$target" >"$log" 2>&1; then
    status=1
    tail -n 40 "$log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "fuzz ${target}_fuzz: ${runs:-0} executions in ${seconds} s, ${rate:-0} per second"
done
exit $status
