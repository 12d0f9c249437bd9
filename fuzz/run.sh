#!/usr/bin/env bash
# Runs the fuzz targets. The targets come from `cmake --build BUILD_DIR --target pellorn_fuzz`.
#
#   fuzz/run.sh [SECONDS] [BUILD_DIR]
#       each target for SECONDS (default 45 s each, build/); stops at the first finding.
#   fuzz/run.sh --campaign [SECONDS] [BUILD_DIR]
#       cpu_fuzz for SECONDS (default 1800) in fork mode, going on past findings, then the
#       edges covered per function in the task switch, gate delivery and validation, external
#       interrupts and far transfers and returns (libFuzzer's -print_coverage over the corpus).
#
# The corpora start from fuzz/seeds and the build's own fixtures (the built-in ROM, the demo
# floppy); they grow in BUILD_DIR/fuzz/corpus, so a later run goes on from there. A crash, hang,
# mismatch or failed check leaves its input in BUILD_DIR/fuzz/findings and makes the exit status
# non-zero. PELLORN_FUZZ_SKIP_CHECKS (see fuzz/cpu_fuzz.cc) passes through to the targets.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=short
if [ "${1:-}" = --campaign ]; then
  mode=campaign
  shift
fi
seconds=${1:-$([ $mode = campaign ] && echo 1800 || echo 45)}
build=${2:-build}
bin="$build/fuzz/build"
work="$build/fuzz"
mkdir -p "$work/corpus/cpu" "$work/corpus/machine" "$work/findings"
cp -n fuzz/seeds/cpu/* "$work/corpus/cpu/"
cp -n fuzz/seeds/machine/* "$work/corpus/machine/"
# Fixtures of the build: the ROM in a machine input's ROM section, the demo disk's first sectors
# in its floppy section as a 1.44 MB floppy (layout 6). A machine input starts with the lengths
# of its CMOS, ROM, floppy and hard-disk sections, 32-bit little-endian each (see
# fuzz/machine_fuzz.cc); the host calls take the rest.
machine_header() {
  local n
  for n in "$@"; do
    # shellcheck disable=SC2059
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) $((n >> 24 & 255)))"
  done
}
if [ -f "$build/rom/pellorn_bios.bin" ]; then
  rom="$build/rom/pellorn_bios.bin"
  { machine_header 0 "$(wc -c < "$rom")" 0 0; cat "$rom"; } > "$work/corpus/machine/rom_builtin"
fi
if [ -f "$build/tools/demo/demo-floppy.img" ]; then
  { machine_header 0 0 4097 0; printf '\006'; head -c 4096 "$build/tools/demo/demo-floppy.img"; } \
    > "$work/corpus/machine/floppy_demo"
fi

# Target options: the longest input and a dictionary.
options() {
  case $1 in
    cpu) echo "-max_len=2600 -dict=fuzz/cpu.dict" ;;
    machine) echo "-max_len=80000" ;;
  esac
}

# Functions whose coverage the campaign reports: the task switch, IDT gate validation and
# commit, exception and external-interrupt delivery, software-interrupt delivery, far
# transfers, far returns and IRET.
coverage_functions='SwitchTaskGateWithFaults|ResolveFarTarget|TrySwitchTaskGateNoFault|SaveTask|LoadTask|ReadTask|CheckStack|CheckCode|CheckData|ValidateGate|CommitGate|DeliverExceptionProtected|Escalate|HandleExternalInterrupt|DeliverSingleStepTrapProtected|DeliverSoftwareInterruptProtected|ResolveFarControlTargetStep|ValidateDirectCodeTransferStep|FarJump|FarCall|FarReturn|Iret|NullUnusableDataSegments|SegmentUsable'

if [ $mode = campaign ]; then
  log="$work/campaign.log"
  found="$work/findings/campaign-$(date +%Y%m%d-%H%M%S)"
  mkdir -p "$found"
  # Fork mode keeps going after a finding; each finding's input lands in $found. The corpus
  # inputs that fail a check count as findings too.
  # shellcheck disable=SC2046
  "$bin/cpu_fuzz" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" \
    -timeout=30 -rss_limit_mb=4096 $(options cpu) -artifact_prefix="$found/" "$work/corpus/cpu" \
    >"$log" 2>&1 || true
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 || true)
  echo "fuzz cpu_fuzz campaign, ${seconds} s: ${last:-no progress line (see $log)}"
  # Coverage over the whole corpus: each function's covered edges out of all.
  # shellcheck disable=SC2046
  PELLORN_FUZZ_SKIP_CHECKS=all "$bin/cpu_fuzz" -runs=0 -print_coverage=1 $(options cpu) "$work/corpus/cpu" \
    >"$work/coverage.log" 2>&1 || true
  echo "edges covered of all, per function (lambdas inside them not counted):"
  grep -E '^(UN)?COVERED_FUNC' "$work/coverage.log" | grep -v 'operator()' | sed -E 's/\(anonymous namespace\):://g' |
    sed -nE 's/^(UN)?COVERED_FUNC: hits: [0-9]+ edges: ([0-9]+)\/([0-9]+) ([^(]*)\(.*$/\2 \3 \4/p' |
    grep -E "::($coverage_functions)\$" | sort -u -k3 |
    awk '{ printf "  %4d / %-4d %s\n", $1, $2, $3; covered += $1; all += $2 }
         END { printf "  %4d / %-4d in all\n", covered, all }'
  # The findings by failed check and opcode, with one input of each.
  findings=$(find "$found" -type f | wc -l)
  echo "findings: $findings input(s) in $found"
  for f in "$found"/*; do
    [ -f "$f" ] || continue
    what=$("$bin/cpu_fuzz" "$f" 2>&1 | sed -n 's/^.*PELLORN_FUZZ_SKIP_CHECKS=[a-z-]* or \([a-z-]*@[0-9A-F]*\) skips.*$/\1/p;
                                             s/^cpu_fuzz: check \(batch\|bus\) failed.*$/\1/p' | head -n 1)
    echo "${what:-other (crash, hang or sanitizer)} $f"
  done | sort | awk '{ n[$1]++; if (!($1 in e)) e[$1] = $2 } END { for (k in n) printf "  %-24s %5d  e.g. %s\n", k, n[k], e[k] }' |
    sort
  [ "$findings" -eq 0 ]
  exit
fi

status=0
for target in cpu machine; do
  log="$work/$target.log"
  # shellcheck disable=SC2046
  if ! "$bin/${target}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 $(options $target) \
       -print_final_stats=1 -artifact_prefix="$work/findings/${target}-" "$work/corpus/$target" >"$log" 2>&1; then
    status=1
    tail -n 40 "$log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "fuzz ${target}_fuzz: ${runs:-0} executions in ${seconds} s, ${rate:-0} per second"
  grep -h '^machine_fuzz: executions' "$log" || true  # the share of each input kind
done
exit $status
