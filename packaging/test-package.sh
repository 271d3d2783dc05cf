#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package of a build folder into a temporary folder and checks it: control data,
# file list, the desktop entry and the metainfo as installed, lintian, and that the console starts
# from an unpacked copy. Needs neither root nor the network; leaves nothing behind.
#
# Usage: test-package.sh BUILD_DIR VERSION APP_ID ICON_NAME WITH_SIM(0|1)
# Exit status: 0 passed, 1 failed, 77 skipped (a tool that the check needs is missing).
set -euo pipefail

if [ $# -ne 5 ]; then
  echo "usage: $0 BUILD_DIR VERSION APP_ID ICON_NAME WITH_SIM" >&2
  exit 2
fi
build=$1 version=$2 app_id=$3 icon=$4 with_sim=$5
skip=77
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
need() {  # tool, where it comes from
  command -v "$1" >/dev/null 2>&1 && return 0
  echo "SKIP: $1 is not installed ($2); the package cannot be built or read without it."
  exit $skip
}

need cpack "Debian package cmake"
need dpkg-deb "Debian package dpkg"
# CPack runs dpkg-shlibdeps to fill in Depends.
need dpkg-shlibdeps "Debian package dpkg-dev; scripts/deps.sh package installs it"
need lintian "Debian package lintian; scripts/deps.sh package installs it"

work=$(mktemp -d "${TMPDIR:-/tmp}/drav-package.XXXXXX")
console_pid=""
cleanup() {
  if [ -n "$console_pid" ] && kill -0 "$console_pid" 2>/dev/null; then
    kill "$console_pid" 2>/dev/null || true
    wait "$console_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- Build the package ---
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack -G DEB did not finish"
  exit 1
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  cat "$work/cpack.log"
  echo "FAIL: expected one .deb in the output folder, found ${#debs[@]}"
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
if [ "$(basename "$deb")" = "test-drav_${version}_${arch}.deb" ]; then
  pass "built $(basename "$deb")"
else
  fail "package file is named $(basename "$deb"), expected test-drav_${version}_${arch}.deb"
fi

# --- Control data ---
echo "--- dpkg-deb -I"
dpkg-deb -I "$deb" control
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "test-drav" ] && pass "Package: test-drav" || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] && pass "Version: $version" || fail "Version is '$(field Version)', expected $version"
[ "$(field Architecture)" = "$arch" ] && pass "Architecture: $arch" || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
for lib in libqt6widgets6 libqt6gui6 libqt6core6 libc6; do
  if printf '%s\n' "$depends" | grep -Eq "(^|, )$lib( |,|$)"; then
    pass "Depends names $lib"
  else
    fail "Depends does not name $lib: '$depends'"
  fi
done
for name in Maintainer Section Description; do
  [ -n "$(field "$name")" ] && pass "$name is set" || fail "$name is empty"
done

# --- File list ---
echo "--- dpkg-deb -c"
dpkg-deb -c "$deb" | tee "$work/contents.txt"
expected=(
  ./usr/bin/Test_DRAV
  "./usr/share/applications/$app_id.desktop"
  "./usr/share/metainfo/$app_id.metainfo.xml"
  "./usr/share/icons/hicolor/16x16/apps/$icon.png"
  "./usr/share/icons/hicolor/32x32/apps/$icon.png"
  "./usr/share/icons/hicolor/48x48/apps/$icon.png"
  "./usr/share/icons/hicolor/scalable/apps/$icon.svg"
)
[ "$with_sim" = 1 ] && expected+=(./usr/bin/drav-head-sim ./usr/share/man/man1/drav-head-sim.1.gz)
expected+=(
  ./usr/share/man/man1/Test_DRAV.1.gz
  ./usr/share/doc/test-drav/copyright
  ./usr/share/doc/test-drav/changelog.gz
  ./usr/bin/drav-gateway
  ./usr/lib/systemd/system/drav-gateway.service
  ./etc/drav-gateway/drav-gateway.conf
  ./usr/share/doc/test-drav/examples/tiles.standards
)
for path in "${expected[@]}"; do
  if awk '{print $6}' "$work/contents.txt" | grep -Fxq "$path"; then
    pass "holds $path"
  else
    fail "does not hold $path"
  fi
done
# The programs are executable and everything belongs to root; nothing lands outside /usr.
for program in ./usr/bin/Test_DRAV $([ "$with_sim" = 1 ] && echo ./usr/bin/drav-head-sim); do
  line=$(awk -v p="$program" '$6 == p' "$work/contents.txt")
  case "$line" in
    -rwxr-xr-x\ root/root*) pass "$program is -rwxr-xr-x root/root" ;;
    *) fail "$program is listed as: $line" ;;
  esac
done
# Besides /usr: the gateway's configuration (a conffile).
outside=$(awk '{print $6}' "$work/contents.txt" \
  | grep -Ev '^\./((usr|etc|etc/drav-gateway)/?)?$|^\./usr/|^\./etc/drav-gateway/drav-gateway\.conf$' || true)
[ -z "$outside" ] && pass "every file is under /usr, but the gateway's configuration" || fail "files outside /usr: $outside"
conffiles=$(dpkg-deb -I "$deb" conffiles 2>/dev/null || true)
[ "$conffiles" = "/etc/drav-gateway/drav-gateway.conf" ] && pass "conffiles: /etc/drav-gateway/drav-gateway.conf" \
  || fail "conffiles is '$conffiles'"
local_files=$(awk '{print $6}' "$work/contents.txt" | grep -E '^\./usr/local' || true)
[ -z "$local_files" ] && pass "nothing under /usr/local" || fail "files under /usr/local: $local_files"

# --- lintian ---
# Every error and warning fails the package; info and pedantic tags are shown and let it pass. Tags
# that cannot be mended are overridden inside the package, each with its reason.
echo "--- lintian"
lintian_status=0
lintian --no-cfg --display-info --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 || lintian_status=$?
cat "$work/lintian.txt"
flagged=$(grep -E '^[EW]: ' "$work/lintian.txt" || true)
if [ -n "$flagged" ]; then
  fail "lintian reports $(printf '%s\n' "$flagged" | wc -l) error(s) or warning(s)"
elif [ "$lintian_status" -ne 0 ]; then
  fail "lintian ended with status $lintian_status"
else
  pass "lintian reports no error and no warning"
fi

# --- The unpacked tree ---
root="$work/root"
dpkg-deb -x "$deb" "$root"

# Each icon has the size its folder names (PNG width and height are big-endian at bytes 16 to 23).
for size in 16 32 48; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
  [ -f "$png" ] || continue
  read -r w0 w1 w2 w3 h0 h1 h2 h3 < <(od -An -tu1 -j16 -N8 "$png")
  w=$(((w0 << 24) | (w1 << 16) | (w2 << 8) | w3))
  h=$(((h0 << 24) | (h1 << 16) | (h2 << 8) | h3))
  [ "$w" = "$size" ] && [ "$h" = "$size" ] && pass "${size}x${size} icon is ${w}x${h}" \
    || fail "${size}x${size} icon is ${w}x${h}"
done

desktop="$root/usr/share/applications/$app_id.desktop"
metainfo="$root/usr/share/metainfo/$app_id.metainfo.xml"
if [ -f "$desktop" ]; then
  exec_line=$(grep -E '^Exec=' "$desktop" | head -n1 | cut -d= -f2- | cut -d' ' -f1)
  icon_line=$(grep -E '^Icon=' "$desktop" | head -n1 | cut -d= -f2-)
  [ -x "$root/usr/bin/$exec_line" ] && pass "desktop entry runs /usr/bin/$exec_line" \
    || fail "desktop entry's Exec '$exec_line' is not a program of the package"
  [ "$icon_line" = "$icon" ] && pass "desktop entry shows icon $icon" || fail "desktop entry's Icon is '$icon_line'"
  if command -v desktop-file-validate >/dev/null 2>&1; then
    echo "--- desktop-file-validate"
    if desktop-file-validate "$desktop"; then pass "desktop-file-validate"; else fail "desktop-file-validate"; fi
  else
    echo "SKIP: desktop-file-validate is not installed (Debian package desktop-file-utils)"
  fi
fi
if [ -f "$metainfo" ]; then
  grep -Fq "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" \
    && pass "metainfo launches $app_id.desktop" || fail "metainfo does not launch $app_id.desktop"
  grep -Fq "<release version=\"$version\"" "$metainfo" \
    && pass "metainfo lists release $version" || fail "metainfo has no release $version"
  if command -v appstreamcli >/dev/null 2>&1; then
    echo "--- appstreamcli validate --no-net"
    if appstreamcli validate --no-net "$metainfo"; then pass "appstreamcli validate"; else fail "appstreamcli validate"; fi
  else
    echo "SKIP: appstreamcli is not installed (Debian package appstream)"
  fi
fi

# --- The unpacked programs run ---
if [ "$with_sim" = 1 ] && [ -x "$root/usr/bin/drav-head-sim" ]; then
  if out=$("$root/usr/bin/drav-head-sim" --help 2>&1) && printf '%s\n' "$out" | grep -q 'drav-head-sim'; then
    pass "drav-head-sim --help"
  else
    fail "drav-head-sim --help: $out"
  fi
fi
if [ -x "$root/usr/bin/Test_DRAV" ]; then
  # The console opens its window and waits for the user; one still running after a while has
  # started. One that ends by itself before that has failed to start.
  mkdir -m 700 "$work/home" "$work/runtime"
  HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen \
    "$root/usr/bin/Test_DRAV" >"$work/console.log" 2>&1 &
  console_pid=$!
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "$console_pid" 2>/dev/null || break
    sleep 0.2
  done
  if kill -0 "$console_pid" 2>/dev/null; then
    pass "the unpacked console started and waits in its window"
    kill "$console_pid"
    wait "$console_pid" 2>/dev/null || true
  else
    status=0
    wait "$console_pid" || status=$?
    cat "$work/console.log"
    fail "the unpacked console ended by itself with status $status"
  fi
  console_pid=""
fi

# The gateway's unit starts as shipped: its ExecStartPre (--check-config) takes the installed configuration,
# which drives no head yet; and systemd finds nothing wrong in the unit.
gateway="$root/usr/bin/drav-gateway"
if [ -x "$gateway" ]; then
  if out=$("$gateway" --config "$root/etc/drav-gateway/drav-gateway.conf" --check-config 2>&1); then
    pass "the installed configuration passes --check-config: $out"
  else
    fail "the installed configuration is refused: $out"
  fi
fi
unit="$root/usr/lib/systemd/system/drav-gateway.service"
# The unit as systemd's notify protocol and reload expect them.
if [ -f "$unit" ]; then
  for line in 'Type=notify' 'ExecReload=/bin/kill -HUP $MAINPID' 'WatchdogSec=30s' 'DynamicUser=yes'; do
    grep -qxF "$line" "$unit" && pass "the unit has $line" || fail "the unit lacks $line"
  done
  # sd_notify is libsystemd's.
  printf '%s\n' "$depends" | grep -Eq "(^|, )libsystemd0( |,|$)" && pass "Depends names libsystemd0" \
    || fail "Depends does not name libsystemd0: '$depends'"
fi
if command -v systemd-analyze >/dev/null 2>&1 && [ -f "$unit" ]; then
  echo "--- systemd-analyze verify"
  # Verified with the unpacked program at the path the unit names (its man page is checked by lintian).
  mkdir -p "$work/verify"
  cp "$unit" "$work/verify/drav-gateway.service"
  sed -i "s|/usr/bin/drav-gateway|$gateway|g" "$work/verify/drav-gateway.service"
  if out=$(systemd-analyze verify --man=no "$work/verify/drav-gateway.service" 2>&1) && [ -z "$out" ]; then
    pass "systemd-analyze verify drav-gateway.service"
  else
    printf '%s\n' "$out"
    fail "systemd-analyze verify drav-gateway.service"
  fi
else
  echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package test passed"
