#!/usr/bin/env bash
# Fuzzes the .jfv container reader with libFuzzer under ASan and UBSan, seeded with the
# shipped containers; fails on any crash, hang or leak. Run: scripts/fuzz.sh SECONDS
set -euo pipefail
seconds=${1:?usage: scripts/fuzz.sh SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DJFV_SANITIZE=ON -DJFV_BUILD_FUZZ=ON -DJFV_BUILD_TESTS=OFF -DJFV_BUILD_BENCH=OFF -DJFV_WERROR=ON >/dev/null
cmake --build "$build" --target jfv_archive_fuzz

# A fresh corpus each run, so the seeds are exactly the shipped containers.
corpus=$(mktemp -d "$build/corpus.XXXXXX")
trap 'rm -rf "$corpus"' EXIT
cp "$root"/tests/data/container/*.jfv "$corpus/"

# libFuzzer exits non-zero on a crash, a sanitizer report, a leak or an input
# that runs longer than -timeout seconds; the reproducer lands in $build.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/fuzz/jfv_archive_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/" "$corpus"
