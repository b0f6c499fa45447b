#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, when missing; "test" adds what only
# the test command needs (a headless browser). Run as root (or with sudo): scripts/install_deps.sh [test]
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config git python3
  qt6-base-dev libssl-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  unzip p7zip-full time
)
# The HTML report test renders pages in it; setup has no use for a browser.
if [[ ${1:-} == test ]]; then
  packages+=(chromium)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
