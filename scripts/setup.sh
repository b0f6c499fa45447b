#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs the verifier on the
# shipped conformance vectors. Run from anywhere: scripts/setup.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install_deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target jorvelfile-verify
tool="$root/build/verification/tools/jorvelfile-verify"
if [[ -f "$root/share/jorvelfile-verifier/test_vectors/v1/manifest.json" ]]; then
  "$tool" run-test-vectors
else
  "$tool" --version
fi
