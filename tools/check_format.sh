#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what the pinned clang-format makes of it, and lists
# the files. The files named in tools/format_pending.txt predate the check and are skipped until
# someone formats them (and takes them off the list).
set -euo pipefail
cd "$(dirname "$0")/.."

version=23.1.5
scripts=$(python3 -c 'import sysconfig; print(sysconfig.get_path("scripts"))')
if [ "$("$scripts/clang-format" --version 2>/dev/null | awk '{print $NF}')" != "$version" ]; then
  # --ignore-installed: in a venv that sees the system's packages, pip would otherwise call a copy
  # installed there enough and leave this environment's scripts folder without the tool.
  python3 -m pip install -q --disable-pip-version-check --ignore-installed "clang-format==$version"
fi
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' | grep -vxF -f tools/format_pending.txt)
unformatted=()
for file in "${files[@]}"; do
  if ! "$scripts/clang-format" --dry-run --Werror "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done
if [ "${#unformatted[@]}" -gt 0 ]; then
  echo "Not formatted (run clang-format $version -i on them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "clang-format $version: ${#files[@]} files formatted"
