#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian 12 packages that building and testing the console need, when any is missing.
# Usage: scripts/deps.sh [build|test|run|fuzz|package]...
set -euo pipefail

build_packages=(cmake ninja-build g++ make pkg-config qt6-base-dev qt6-base-dev-tools qt6-declarative-dev libgl-dev libre2-dev
                libmosquitto-dev liblcms2-dev libprotobuf-dev protobuf-compiler libmicrohttpd-dev libsystemd-dev)
test_packages=(libbenchmark-dev clang-format mosquitto mosquitto-clients argyll strace linux-perf nodejs npm chromium
                python3-prometheus-client)
run_packages=(qt6-wayland xvfb xauth)
fuzz_packages=(clang libclang-rt-14-dev)
package_packages=(appstream desktop-file-utils dpkg-dev file lintian)

wanted=("${build_packages[@]}")
for kind in "$@"; do
  case "$kind" in
    build) ;;
    test) wanted+=("${test_packages[@]}") ;;
    run) wanted+=("${run_packages[@]}") ;;
    fuzz) wanted+=("${fuzz_packages[@]}") ;;
    package) wanted+=("${package_packages[@]}") ;;
    *) echo "deps.sh: unknown kind '$kind'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  # Node.js and npm may come from elsewhere than the archive (NodeSource bundles npm): a working command
  # is enough.
  case "$p" in nodejs) command -v node >/dev/null && continue ;; npm) command -v npm >/dev/null && continue ;; esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
