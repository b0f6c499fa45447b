#!/usr/bin/env bash
# Installs the Debian 12 packages that building the tool needs, when missing; "test" adds what the tests
# need, "package" what building the Debian package needs. Run as root (or with sudo): scripts/install_deps.sh [test|package]
set -euo pipefail

declare -A sets=(
  [build]="cmake ninja-build g++ pkg-config git qt6-base-dev libssl-dev libsodium-dev"
  # Test frameworks, the fuzz compiler, the interoperability tools, the browser that renders the HTML
  # report, the manual page's renderer and man (its examples are read as man shows them), readelf (the
  # built binaries' hardening is read from their headers), and the formatter and linter the sources
  # are checked with.
  [test]="libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3 unzip p7zip-full time
          chromium groff-base man-db binutils clang-format clang-tidy"
  # What builds the Debian package in its own clean chroot (the Build-Depends go there, not here)
  # and checks it.
  [package]="dpkg-dev git lintian mmdebstrap mount"
)
case ${1:-} in
  '') names=(build) ;;
  test) names=(build test) ;;
  package) names=(package) ;;
  *) echo "usage: scripts/install_deps.sh [test|package]" >&2; exit 2 ;;
esac

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
updated=no

# One line per set; apt's own output goes to a log shown only when it fails.
for name in "${names[@]}"; do
  missing=()
  for p in ${sets[$name]}; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]} == 0)); then
    echo "$name packages: present"
    continue
  fi
  echo "$name packages: installing ${missing[*]}"
  if [[ $updated == no ]]; then
    "${sudo_cmd[@]}" apt-get update -qq >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    updated=yes
  fi
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
done
