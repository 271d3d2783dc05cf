#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each on a copy of its seed corpus.
# Usage: scripts/fuzz.sh [--smoke] [SECONDS] [TARGET...]
#   SECONDS   how long each target runs (default 60); --smoke runs each for 30 s, as CI does
#   TARGET    one or more of the targets below (default: all, one after the other)
# Prints executions, speed, coverage and findings per target; exits non-zero when any target found a
# crash, a time-out, a leak or an out-of-memory input. Findings are kept in build-fuzz/findings/TARGET/;
# the tracked corpus in fuzz/corpus/ is never written.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(fuzz_reply_assembler fuzz_readback fuzz_frame_builder fuzz_head_parser fuzz_measurement_decode)
# Longest input per target: a reply of the largest size (4105 bytes) and the pieces' header; a frame
# with a four-digit length field; well past a field's 63 characters; a measurement reply in UTF-16
# and more. Repeats reach longer streams.
declare -A max_len=([fuzz_reply_assembler]=6144 [fuzz_readback]=512 [fuzz_frame_builder]=8192
                    [fuzz_head_parser]=4608 [fuzz_measurement_decode]=1024)

seconds=60
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) seconds=30 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *[!0-9]*)
      [ -n "${max_len[$1]+set}" ] || { echo "fuzz.sh: unknown target '$1' (${all_targets[*]})" >&2; exit 2; }
      targets+=("$1") ;;
    *) seconds="$1" ;;
  esac
  shift
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

scripts/deps.sh build fuzz

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDRAV_SANITIZE=address -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DDRAV_BUILD_FUZZ=ON -DBUILD_TESTING=OFF -DDRAV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=0
summary=()
for t in "${targets[@]}"; do
  work="$build/work/$t"
  findings="$build/findings/$t"
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  cp -r "fuzz/corpus/$t" "$work/corpus"
  log="$work/fuzz.log"
  echo "=== $t: ${seconds} s"
  status=0
  "$build/fuzz/$t" "$work/corpus" -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=30 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || status=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -1 || true)
  found=$(grep -lE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error|invariant broken' "$log" || true)
  artifacts=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
              -o -name 'oom-*' \) -newer "$work/corpus" | sort)
  line="$t: ${runs:-?} runs, ${speed:-?} exec/s, ${cov:-no coverage line}"
  if [ "$status" -ne 0 ] || [ -n "$found" ] || [ -n "$artifacts" ]; then
    failed=1
    line="$line, FINDING (exit $status)"
    grep -E 'invariant broken|ERROR:|runtime error|SUMMARY' "$log" | head -5 || true
    for a in $artifacts; do echo "  kept input: $a"; done
    echo "  log: $log"
  else
    line="$line, no findings"
  fi
  echo "$line"
  summary+=("$line")
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
