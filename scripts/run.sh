#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the console and the simulated sensor head, starts the head on 127.0.0.1:10001 (or the port of
# --port N) and the console beside it, with that port in its port field. The head stops when the console
# ends.
set -euo pipefail
cd "$(dirname "$0")/.."

port=10001
while [ $# -gt 0 ]; do
  case "$1" in
    --port) [ $# -ge 2 ] || { echo "run.sh: --port needs a number" >&2; exit 2; }; port=$2; shift 2 ;;
    --port=*) port=${1#--port=}; shift ;;
    -h|--help) echo "usage: scripts/run.sh [--port N]   (N from 1 to 65535, default 10001)"; exit 0 ;;
    *) echo "run.sh: unknown argument '$1' (usage: scripts/run.sh [--port N])" >&2; exit 2 ;;
  esac
done
# Only digits, and a port: the number goes into a command line and a /dev/tcp path.
if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || [ "$((10#$port))" -lt 1 ] || [ "$((10#$port))" -gt 65535 ]; then
  echo "run.sh: --port expects a number from 1 to 65535; '$port' is not" >&2
  exit 2
fi
port=$((10#$port))

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'TXT'
Test_DRAV is a desktop program and needs a graphical display, but DISPLAY and WAYLAND_DISPLAY are unset.
Run this command from a desktop session, or give it a virtual display:
    sudo apt-get install xvfb && xvfb-run -a scripts/run.sh
(under xvfb-run the window is invisible; take a screenshot with `import -window root shot.png`).
TXT
  exit 2
fi

scripts/deps.sh build run
# Reuse the test command's build folder as it is configured; configure it the first time.
[ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target Test_DRAV drav-head-sim

./build/sim/drav-head-sim --listen "127.0.0.1:$port" &
head_pid=$!
trap 'kill "$head_pid" 2>/dev/null || true; wait "$head_pid" 2>/dev/null || true' EXIT
# Start the console once the head listens (a connect succeeds), not after a guessed pause.
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    break
  fi
  kill -0 "$head_pid" 2>/dev/null || { echo "run.sh: the simulated head did not start" >&2; exit 1; }
  sleep 0.05
done
./build/Test_DRAV --port "$port"
