#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the console's benchmarks in Release, runs them one after the other and prints one Markdown
# table of their figures, which is also written to build-bench/bench-results.md.
# Usage: scripts/bench.sh [--quick] [--only NAME,...] [--build-dir DIR]
#   --quick          smaller runs (fewer replies, lines and sequences, a short idle time, 10 and 100
#                    gateway heads instead of 10, 100, 1000 and 10000, a 2 s paced stream): a smoke run
# The gateway benchmark runs drav-gateway and then its bare reference (bench/bare_gateway.cpp) against
# the same heads and broker; it counts system calls with perf (strace where perf cannot) and raises its
# open-file limit to the hard limit for itself and its children.
#   --only NAME,...  build and run only these benchmarks (e.g. gateway or bench_gateway,link)
#   --build-dir DIR  build there instead of build-bench/ in the repository
# Figures are shown, never judged by the exit status, except where a run lost lines or replies
# (a fault, not a slowness): then the script ends with status 1 after printing the table.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
quick=0
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --build-dir) build=$(realpath -m "$2"); shift ;;
    --only) only="$2"; shift ;;
    -h|--help) sed -n '3,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
  shift
done

bash "$root/scripts/deps.sh" build test

benches=(bench_protocol bench_addlog bench_link bench_startup bench_soak bench_logstore bench_drav bench_recording bench_findhold bench_sessions
         bench_gateway bench_gatewayhttp bench_gatewayreload bench_flood bench_colour)
if [ -n "$only" ]; then
  chosen=()
  for name in ${only//,/ }; do
    name=bench_${name#bench_}
    if [[ " ${benches[*]} " != *" $name "* ]]; then
      echo "bench.sh: no benchmark '$name' (there are: ${benches[*]})" >&2
      exit 2
    fi
    chosen+=("$name")
  done
  benches=("${chosen[@]}")
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAV_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target "${benches[@]}"

if [ "$quick" -eq 1 ]; then
  args_protocol=(--benchmark_min_time=0.05)
  args_addlog=(--max-lines 100000)
  args_link=(--replies 10000 --idle-seconds 2 --rounds 50)
  args_startup=(--runs 3)
  args_soak=(--sequences 300)
  args_logstore=(--quick)
  args_drav=(--count 200 --runs 3)
  args_recording=(--readings 2000 --rounds 3)
  args_sessions=(--seconds 2)
  args_gateway=(--quick)
  args_gatewayhttp=(--quick)
  args_gatewayreload=(--heads 100 --seconds 3)
  args_flood=(--replies 20000 --seconds 2)
  args_colour=(--readings 20000 --rounds 3)
else
  args_protocol=()
  args_addlog=()
  args_link=()
  args_startup=()
  args_soak=()
  args_logstore=()
  args_drav=()
  args_recording=()
  args_sessions=()
  args_gateway=()
  args_gatewayhttp=()
  args_gatewayreload=()
  args_flood=()
  args_colour=()
fi

export QT_QPA_PLATFORM=offscreen
# Qt wants a private runtime folder; without one it warns on every start.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi
# The consoles keep their log journals in the build folder, on the same disk as a user's, and never
# in the user's own state folder, where a console of theirs would offer a benchmark's log after a crash.
export XDG_STATE_HOME="$build/bench-state"
logs="$build/bench-logs"
mkdir -p "$logs"
figures="$logs/figures.tsv"
: >"$figures"
failed=()
for bench in "${benches[@]}"; do
  name=${bench#bench_}
  declare -n args="args_$name"
  echo
  echo "=== $bench ${args[*]}"
  status=0
  # A run that hangs is ended; none of them needs anywhere near this long.
  timeout --kill-after=10 2400 "$build/bench/$bench" "${args[@]}" 2>&1 | tee "$logs/$bench.log" || status=$?
  grep '^FIGURE' "$logs/$bench.log" | cut -f2- >>"$figures" || true
  if [ "$status" -ne 0 ]; then
    failed+=("$bench")
    printf '%s\t%s\t%s\t\t%s\n' "$name" "exit status" "$status" "missed" >>"$figures"
  fi
  unset -n args
done

results="$build/bench-results.md"
{
  echo "# Benchmark figures"
  echo
  echo "- Run: $(date -u '+%Y-%m-%d %H:%M UTC'), $([ "$quick" -eq 1 ] && echo 'quick (--quick)' || echo 'full')," \
       "commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet 2>/dev/null || echo ' with local changes')"
  echo "- Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
       "load average $(cut -d' ' -f1-3 /proc/loadavg); QT_QPA_PLATFORM=offscreen, Release build"
  echo
  echo "| Benchmark | Figure | Value | Goal | |"
  echo "|---|---|---|---|---|"
  awk -F'\t' '{
      verdict = $5 == "missed" ? "**missed**" : $5
      gsub(/\|/, "\\|", $2); gsub(/\|/, "\\|", $3)
      printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, verdict
    }' "$figures"
  if [ ${#failed[@]} -gt 0 ]; then
    echo
    echo "Runs that reported a fault: ${failed[*]} (logs in $logs)."
  fi
} >"$results"

echo
cat "$results"
echo
echo "Written to $results"
[ ${#failed[@]} -eq 0 ]
