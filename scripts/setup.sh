#!/usr/bin/env bash
# Installs what building the tool needs, when missing, builds the tool into build/ and runs it on the
# three shipped conformance vector sets. Run from anywhere, as root or with sudo: scripts/setup.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install_deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJFV_BUILD_TESTS=OFF \
  -DJFV_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build" --target jorvelfile-verify jfv_test_vectors
tool="$root/build/verification/tools/jorvelfile-verify"
vectors="$root/build/share/jorvelfile-verifier/test_vectors"

# run_set <set name> <arguments...>: prefixes the runner's line with the set it
# ran, and stops the script with the runner's status on a mismatch.
run_set() {
  local name=$1 out status=0
  shift
  out=$("$tool" run-test-vectors "$@") || status=$?
  echo "$name: $out"
  return "$status"
}

# The tool finds the v1 and export sets in build/share on its own; the legacy
# set runs only on explicit request.
run_set v1
run_set export_v1 --export
run_set v0 --allow-legacy-v0 --vectors "$vectors/v0/manifest.json"
