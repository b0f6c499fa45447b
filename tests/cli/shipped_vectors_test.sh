#!/usr/bin/env bash
# Runs the three shipped vector sets with the built tool from the build tree,
# then from a `cmake --install` into a temporary prefix, each with a private
# TMPDIR that must be empty afterwards. Run by CTest:
# shipped_vectors_test.sh <cmake> <build dir> <built tool>
set -euo pipefail
cmake=$1
build=$2
built_tool=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch/tmp"
mkdir "$TMPDIR"
failures=0
passes=0

# expect_run <name> <expected stdout> <tool> <arguments...>
expect_run() {
  local name=$1 expected=$2 tool=$3
  shift 3
  local out status=0
  out=$("$tool" run-test-vectors "$@" 2>"$scratch/err") || status=$?
  local left
  left=$(ls -A "$TMPDIR")
  if [[ $status -eq 0 && $out == "$expected" && ! -s "$scratch/err" && -z $left ]]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    echo "FAILED $name: status $status, stdout '$out', stderr '$(cat "$scratch/err")', left in TMPDIR '$left'"
  fi
}

# run_sets <where> <tool> <share dir>: v1 and export through the tool's own
# default lookup, the legacy set by path.
run_sets() {
  local where=$1 tool=$2 share=$3
  if [[ -n $(find "$share" -type l) ]]; then
    failures=$((failures + 1))
    echo "FAILED $where: symbolic links among the vector files"
  fi
  expect_run "$where v1" "run-test-vectors: ok" "$tool"
  expect_run "$where export_v1" "run-test-vectors: ok" "$tool" --export
  expect_run "$where v0" "run-test-vectors: ok" "$tool" --allow-legacy-v0 \
    --vectors "$share/v0/manifest.json"
}

run_sets "build tree" "$built_tool" "$build/share/jorvelfile-verifier/test_vectors"

"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
run_sets "installed" "$scratch/prefix/bin/jorvelfile-verify" "$scratch/prefix/share/jorvelfile-verifier/test_vectors"

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
