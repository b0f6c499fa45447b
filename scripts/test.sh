#!/usr/bin/env bash
# Installs what is missing, checks the sources' formatting, runs clang-tidy beside
# what follows, builds and runs every test with CTest, then again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then fuzzes for a bounded
# time in total the seven libFuzzer targets: jfv_archive_fuzz (the container reader),
# jfv_key_file_fuzz (the key-file checks), jfv_key_json_fuzz (the strict reader of
# canonical key-file JSON against Qt's round trip), jfv_protected_metadata_fuzz (the
# strict reader of the protected metadata against Qt's reader), jfv_verify_package_fuzz
# (verify_package), jfv_capture_manifest_fuzz (the capture manifest) and
# jfv_report_input_fuzz (the report results input), and last builds the Debian
# package in a clean chroot, tests the installed package there and checks it with
# lintian. Run from anywhere, as root or with sudo: scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install_deps.sh" test

echo "== format"
"$root/scripts/format.sh" --check
# clang-tidy takes minutes of processor time: it runs beside the builds and tests on half the
# processors, and its result is read before the fuzzers.
tidy_log=$(mktemp)
# In its own process group, so that a failure before its result is read stops it whole.
JFV_TIDY_JOBS=${JFV_TIDY_JOBS:-$(((jobs + 1) / 2))} setsid "$root/scripts/tidy.sh" >"$tidy_log" 2>&1 &
tidy_pid=$!
trap 'kill -- "-$tidy_pid" 2>/dev/null || true; rm -f "$tidy_log"' EXIT

echo "== build and test"
# Tests on explicitly: scripts/setup.sh leaves them off in the same build tree.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJFV_WERROR=ON \
  -DJFV_BUILD_TESTS=ON -DJFV_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build" -j "$jobs"
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure

echo "== build and test under ASan and UBSan"
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJFV_WERROR=ON \
  -DJFV_SANITIZE=ON -DJFV_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure -LE slow

echo "== clang-tidy"
tidy_status=0
wait "$tidy_pid" || tidy_status=$?
cat "$tidy_log"
((tidy_status == 0))

echo "== fuzz"
"$root/scripts/fuzz.sh" "${JFV_FUZZ_SECONDS:-60}"

echo "== Debian package and lintian"
"$root/scripts/package.sh" --allow-modified
