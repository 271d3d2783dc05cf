#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lays out every C++ file of the repository with clang-format and the project's .clang-format.
# Usage: scripts/format.sh [--check]
#   (no option)  rewrites the files that are not laid out
#   --check      changes nothing; names each file that is not laid out and fails if there is one
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "format.sh: unknown option $1 (takes only --check)" >&2; exit 2 ;;
esac

mapfile -t files < <(git ls-files '*.cpp' '*.h')
unformatted=()
for file in "${files[@]}"; do
  if ! clang-format --style=file "$file" | cmp -s - "$file"; then
    unformatted+=("$file")
  fi
done

if [ "$check" -eq 1 ]; then
  if [ ${#unformatted[@]} -gt 0 ]; then
    echo "format.sh: these files are not laid out as .clang-format says (run scripts/format.sh):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    for file in "${unformatted[@]:0:3}"; do
      clang-format --style=file "$file" | diff -u --label "$file" --label "$file (laid out)" "$file" - | head -20 >&2 || true
    done
    exit 1
  fi
  exit 0
fi
for file in "${unformatted[@]}"; do
  clang-format -i --style=file "$file"
  echo "laid out $file"
done
