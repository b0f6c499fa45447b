#!/usr/bin/env bash
# Fuzzes the .jfv container reader, the key-file checks, the strict reader of canonical key-file JSON,
# the strict reader of the protected metadata, verify_package, the capture manifest of assemble-capture
# and the report results input with libFuzzer
# under ASan and UBSan, each from its committed seed corpus (fuzz/corpus) with the dictionary of its
# format (fuzz/dictionaries); fails on any crash, hang, leak or finding.
# Run: scripts/fuzz.sh SECONDS   (the total time, shared evenly by the targets)
set -euo pipefail
seconds=${1:?usage: scripts/fuzz.sh SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${JFV_FUZZ_BUILD_DIR:-"$root/build-fuzz"}
targets=(jfv_archive_fuzz jfv_key_file_fuzz jfv_key_json_fuzz jfv_protected_metadata_fuzz jfv_verify_package_fuzz
  jfv_capture_manifest_fuzz jfv_report_input_fuzz)
per_target=$((seconds / ${#targets[@]}))
((per_target >= 1)) || per_target=1

# Each target's seeds and dictionary.
declare -A corpus=([jfv_archive_fuzz]=archive [jfv_key_file_fuzz]=key_file [jfv_key_json_fuzz]=key_file
  [jfv_protected_metadata_fuzz]=protected_metadata [jfv_verify_package_fuzz]=verify_package
  [jfv_capture_manifest_fuzz]=capture_manifest [jfv_report_input_fuzz]=report_input)
declare -A dictionary=([jfv_archive_fuzz]=package [jfv_key_file_fuzz]=key_file [jfv_key_json_fuzz]=key_file
  [jfv_protected_metadata_fuzz]=protected_metadata [jfv_verify_package_fuzz]=package
  [jfv_capture_manifest_fuzz]=capture_manifest [jfv_report_input_fuzz]=report_input)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DJFV_SANITIZE=ON -DJFV_BUILD_FUZZ=ON -DJFV_BUILD_TESTS=OFF -DJFV_BUILD_BENCH=OFF -DJFV_WERROR=ON >/dev/null
cmake --build "$build" --target "${targets[@]}"

# Fresh working corpora each run, seeded from the committed ones, so what a
# run finds never changes the seeds; and a private TMPDIR per target for the
# engine's workspaces and the harness files.
scratch=$(mktemp -d "$build/fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
for target in "${targets[@]}"; do
  mkdir "$scratch/$target" "$scratch/$target.tmp"
  cp "$root/fuzz/corpus/${corpus[$target]}"/* "$scratch/$target/"
done

declare -A max_len=([jfv_archive_fuzz]=8192 [jfv_key_file_fuzz]=8192 [jfv_key_json_fuzz]=8192
  [jfv_protected_metadata_fuzz]=8192 [jfv_verify_package_fuzz]=16384 [jfv_capture_manifest_fuzz]=8192
  [jfv_report_input_fuzz]=16384)

# libFuzzer exits non-zero on a crash, a sanitizer report, a leak or an input
# that runs longer than -timeout seconds; the reproducer lands in $build.
for target in "${targets[@]}"; do
  echo "== $target for ${per_target}s"
  TMPDIR="$scratch/$target.tmp" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$target" -max_total_time="$per_target" -timeout=10 -rss_limit_mb=2048 \
    -max_len="${max_len[$target]}" -dict="$root/fuzz/dictionaries/${dictionary[$target]}.dict" \
    -print_final_stats=1 -artifact_prefix="$build/$target-" \
    "$scratch/$target"
done
