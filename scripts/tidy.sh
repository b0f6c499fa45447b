#!/usr/bin/env bash
# Runs clang-tidy with .clang-tidy over the project's own sources (src/lib, verification/tools, fuzz),
# one file per processor, and fails on any finding. Run from anywhere: scripts/tidy.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The build directory it configures, and how many files it checks at once.
build=${JFV_TIDY_BUILD_DIR:-"$root/build-tidy"}
jobs=${JFV_TIDY_JOBS:-$(nproc)}
command -v clang-tidy >/dev/null || { echo "clang-tidy is missing: scripts/install_deps.sh test" >&2; exit 1; }
# Another major version brings other checks under the same names and patterns.
version=$(clang-tidy --version | sed -n 's/.*LLVM version \([0-9]*\)\..*/\1/p')
[[ $version == 14 ]] || { echo "scripts/tidy.sh needs clang-tidy 14, not ${version:-unknown}" >&2; exit 1; }

# clang-tidy parses as clang does, so the compile commands come from a clang build; the fuzz
# targets need one anyway. Only the generated build-information header is built.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DJFV_BUILD_TESTS=OFF -DJFV_BUILD_FUZZ=ON -DJFV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target jfv_build_info >/dev/null

cd "$root"
mapfile -t files < <(git ls-files -- 'src/lib/*.cpp' 'verification/tools/*.cpp' 'fuzz/*.cpp')
((${#files[@]} > 0)) || { echo "no sources found: run in a git checkout" >&2; exit 1; }
# Each run prints its findings only when it fails; clang's own count of the
# warnings it suppressed in headers that are not ours is left out.
printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 1 sh -c '
  out=$(clang-tidy --quiet -p "$0" "$1" 2>&1) && exit 0
  printf "%s\n" "$out" | grep -Ev "^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$" >&2
  exit 1' "$build" || { echo "clang-tidy: findings above (.clang-tidy lists the checks)" >&2; exit 1; }
echo "clang-tidy: ${#files[@]} files, no findings"
