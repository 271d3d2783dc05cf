#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the console and the simulated sensor head, starts the head on 127.0.0.1:10001 and the console
# beside it (the console's default address and port). The head stops when the console ends.
set -euo pipefail
cd "$(dirname "$0")/.."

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

./build/sim/drav-head-sim --listen 127.0.0.1:10001 &
head_pid=$!
trap 'kill "$head_pid" 2>/dev/null || true; wait "$head_pid" 2>/dev/null || true' EXIT
# Start the console once the head listens (a connect succeeds), not after a guessed pause.
for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/10001) 2>/dev/null; then
    break
  fi
  kill -0 "$head_pid" 2>/dev/null || { echo "run.sh: the simulated head did not start" >&2; exit 1; }
  sleep 0.05
done
./build/Test_DRAV
