#!/usr/bin/env bash
# Formats the project's C and C++ sources with .clang-format, or with --check lists those not formatted
# and fails. Run from anywhere: scripts/format.sh [--check]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
  '') check=no ;;
  --check) check=yes ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || { echo "clang-format is missing: scripts/install_deps.sh test" >&2; exit 1; }
# Another major version lays the same options out differently.
version=$(clang-format --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
[[ $version == 14 ]] || { echo "scripts/format.sh needs clang-format 14, not ${version:-unknown}" >&2; exit 1; }

cd "$root"
# The project's own sources; tests/data holds copied bytes, never reformatted.
mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h' ':!:tests/data/**')
((${#files[@]} > 0)) || { echo "no sources found: run in a git checkout" >&2; exit 1; }
if [[ $check == no ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 clang-format -i --style=file
  exit 0
fi
# One clang-format a file, in parallel; each prints the name of a file it would change.
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 1 \
  sh -c 'clang-format --style=file --dry-run --Werror "$1" >/dev/null 2>&1 || echo "$1"' sh | sort)
if ((${#unformatted[@]} > 0)); then
  echo "Not formatted (run scripts/format.sh):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted"
