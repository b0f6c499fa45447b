#!/usr/bin/env bash
# Fails unless every binary named is hardened as the build promises, read from its program headers
# and dynamic section: a position-independent executable, every symbol bound at load (BIND_NOW),
# a GNU_RELRO segment (with BIND_NOW, full RELRO) and a GNU_STACK segment that is not executable.
# Where hardening-check is installed, its verdict is required too, on the properties it reads
# from the binary alone. Run by CTest: hardening_test.sh <readelf> <hardening-check|none> <binary>...
set -euo pipefail
readelf=$1
checker=$2
shift 2

status=0
for binary in "$@"; do
  headers=$("$readelf" -d -l -W "$binary")
  problems=()
  if ! grep -q '^Elf file type is DYN ' <<<"$headers" || ! grep -Eq '\(FLAGS_1\) +Flags:.* PIE( |$)' <<<"$headers"; then
    problems+=("not a position-independent executable")
  fi
  if ! grep -Eq '\(FLAGS\) +.*[ :]BIND_NOW( |$)|\(FLAGS_1\) +Flags:.* NOW( |$)|\(BIND_NOW\)' <<<"$headers"; then
    problems+=("symbols are bound lazily: no BIND_NOW")
  fi
  if ! grep -Eq '^ +GNU_RELRO ' <<<"$headers"; then
    problems+=("no GNU_RELRO segment")
  fi
  # Without a GNU_STACK segment the kernel makes the stack executable.
  stack=$(awk '$1 == "GNU_STACK" { print $7 }' <<<"$headers")
  if [[ -z $stack || $stack == *E* ]]; then
    problems+=("the stack is executable (GNU_STACK flags: ${stack:-none})")
  fi
  # Not asked of it: fortification, which it judges by the fortified calls it finds (none in the
  # sanitizer builds, which leave it out, and few where the compiler knows every size), and
  # control-flow protection, which it reads from a note that every object linked in must carry,
  # the C library's start files included, and Debian 12's carry none. Stack clash probes it only
  # guesses at, and never fails on.
  if [[ $checker != none ]] && ! "$checker" --quiet --nofortify --nocfprotection "$binary"; then
    problems+=("hardening-check fails")
  fi
  for problem in "${problems[@]}"; do
    echo "$binary: $problem"
    status=1
  done
done
exit "$status"
