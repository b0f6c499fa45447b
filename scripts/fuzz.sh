#!/usr/bin/env bash
# Fuzzes the .jfv container reader, the key-file loader, verify_package, the capture manifest of
# assemble-capture and the report results input with libFuzzer under ASan and UBSan, each seeded from
# the shipped fixtures; fails on any crash, hang or leak.
# Run: scripts/fuzz.sh SECONDS   (the total time, shared evenly by the targets)
set -euo pipefail
seconds=${1:?usage: scripts/fuzz.sh SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${JFV_FUZZ_BUILD_DIR:-"$root/build-fuzz"}
targets=(jfv_archive_fuzz jfv_key_file_fuzz jfv_verify_package_fuzz jfv_capture_manifest_fuzz
  jfv_report_input_fuzz)
per_target=$((seconds / ${#targets[@]}))
((per_target >= 1)) || per_target=1

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DJFV_SANITIZE=ON -DJFV_BUILD_FUZZ=ON -DJFV_BUILD_TESTS=OFF -DJFV_BUILD_BENCH=OFF -DJFV_WERROR=ON >/dev/null
cmake --build "$build" --target "${targets[@]}"

# Fresh corpora each run, so the seeds are exactly the shipped fixtures, and a
# private TMPDIR per target for the engine's workspaces and the harness files.
scratch=$(mktemp -d "$build/fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
for target in "${targets[@]}"; do
  mkdir "$scratch/$target" "$scratch/$target.tmp"
done
cp "$root"/tests/data/container/*.jfv "$scratch/jfv_archive_fuzz/"
cp "$root"/tests/data/independent/keys/*.json "$scratch/jfv_key_file_fuzz/"
cp "$root"/tests/data/report/*.json "$scratch/jfv_report_input_fuzz/"
# Format 1 packages only: verify_package runs without the legacy opt-in.
for package in "$root"/tests/data/independent/packages/*.jfv; do
  case $(basename "$package") in
    v0-* | legacy-v0-*) ;;
    *) cp "$package" "$scratch/jfv_verify_package_fuzz/" ;;
  esac
done

# Capture manifests cut from the shipped encryption packages.
for package in "$root"/tests/data/independent/encrypt/packages/*.jfv; do
  python3 "$root/scripts/cut_capture.py" "$package" "$scratch/jfv_capture_manifest_fuzz/$(basename "$package" .jfv).json"
done

declare -A max_len=([jfv_archive_fuzz]=8192 [jfv_key_file_fuzz]=8192 [jfv_verify_package_fuzz]=16384
  [jfv_capture_manifest_fuzz]=8192 [jfv_report_input_fuzz]=16384)

# libFuzzer exits non-zero on a crash, a sanitizer report, a leak or an input
# that runs longer than -timeout seconds; the reproducer lands in $build.
for target in "${targets[@]}"; do
  echo "== $target for ${per_target}s"
  TMPDIR="$scratch/$target.tmp" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$target" -max_total_time="$per_target" -timeout=10 -rss_limit_mb=2048 \
    -max_len="${max_len[$target]}" -print_final_stats=1 -artifact_prefix="$build/$target-" \
    "$scratch/$target"
done
