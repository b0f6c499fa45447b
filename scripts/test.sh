#!/usr/bin/env bash
# Installs what is missing, builds and runs every test with CTest, then again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then fuzzes the
# container reader, the key-file loader, verify_package and the capture manifest
# for a bounded time in total. Run from anywhere: scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install_deps.sh" test

echo "== build and test"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJFV_WERROR=ON >/dev/null
cmake --build "$root/build" -j "$jobs"
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure

echo "== build and test under ASan and UBSan"
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJFV_WERROR=ON \
  -DJFV_SANITIZE=ON -DJFV_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure -LE slow

if [[ -x "$root/scripts/fuzz.sh" ]]; then
  echo "== fuzz"
  "$root/scripts/fuzz.sh" "${JFV_FUZZ_SECONDS:-60}"
fi
