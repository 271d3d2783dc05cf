#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the layout of the C++ files, builds the console and runs every test headless.
# Usage: scripts/test.sh [--sanitize address|thread|all]
#   (no option)          one normal build with warnings as errors, all tests
#   --sanitize address   the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   --sanitize thread    the whole suite under ThreadSanitizer
#   --sanitize all       the normal run, then both sanitizer runs (what CI does)
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize)
      [ $# -ge 2 ] || { echo "test.sh: --sanitize takes address, thread or all" >&2; exit 2; }
      sanitize="$2"; shift 2 ;;
    *) echo "test.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

scripts/deps.sh build test package

# The Node packages the tests use as independent peers (a Sparkplug decoder, a browser driver), exactly
# as the lockfile names them.
if [ ! -d tests/node/node_modules ] || [ tests/node/package-lock.json -nt tests/node/node_modules ]; then
  (cd tests/node && npm ci --no-audit --no-fund --ignore-scripts)
  touch tests/node/node_modules
fi

# The layout is checked first: a file that clang-format would change fails the run.
scripts/format.sh --check

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {  # $1: build folder, $2: sanitizer ("" for none)
  local dir="$1" san="$2"
  echo "=== ${san:-normal} build in $dir ==="
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAV_WERROR=ON \
        -DDRAV_SANITIZE="$san" -DDRAV_BUILD_BENCH="$([ -z "$san" ] && echo ON || echo OFF)" >/dev/null
  cmake --build "$dir" -j"$jobs"
  local suppress="$PWD/tests/tsan.supp"
  QT_QPA_PLATFORM=offscreen TSAN_OPTIONS="halt_on_error=1 suppressions=$suppress" \
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

case "$sanitize" in
  "") run_suite build "" ;;
  address) run_suite build-asan address ;;
  thread) run_suite build-tsan thread ;;
  all) run_suite build ""; run_suite build-asan address; run_suite build-tsan thread ;;
  *) echo "test.sh: --sanitize takes address, thread or all" >&2; exit 2 ;;
esac
