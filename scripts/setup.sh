#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs the verifier on the
# three shipped conformance vector sets. Run from anywhere: scripts/setup.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install_deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target jorvelfile-verify jfv_test_vectors
tool="$root/build/verification/tools/jorvelfile-verify"
# The tool finds the v1 and export sets in build/share on its own; the legacy
# set runs only on explicit request.
"$tool" run-test-vectors
"$tool" run-test-vectors --export
"$tool" run-test-vectors --allow-legacy-v0 \
  --vectors "$root/build/share/jorvelfile-verifier/test_vectors/v0/manifest.json"
