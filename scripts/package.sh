#!/usr/bin/env bash
# Builds the Debian package of this checkout into build-deb/ with dpkg-buildpackage and checks it with lintian.
# Run from anywhere, as root or with sudo: scripts/package.sh   (DEB_BUILD_OPTIONS=nocheck skips its tests)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JFV_JOBS:-$(nproc)}
"$root/scripts/install_deps.sh" package

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb="jorvelfile-verify_${version}_${arch}.deb"
out="$root/build-deb"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/jfv-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
src="$scratch/jorvelfile-verify-$version"
mkdir "$src"

# The package is built from a copy of the checkout's files (without what .gitignore names, so
# without any build directory), and the results land in the scratch directory beside the copy:
# nothing is read from a build tree and nothing is left in the checkout or its parent.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null --ignore-failed-read -T - -cf - | tar -C "$src" -xf -
  # The build records the commit it was made from; the copy reads it from the checkout's repository.
  printf 'gitdir: %s\n' "$(git -C "$root" rev-parse --absolute-git-dir)" >"$src/.git"
else
  tar -C "$root" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$src" -xf -
fi

echo "== dpkg-buildpackage"
# terse: the build log shows what fails, not every compiler command line.
(cd "$src" && DEB_BUILD_OPTIONS="terse ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b -j"$jobs")
mkdir -p "$out"
mv -f "$scratch/$deb" "$out/$deb"

# The unpacked package must find its own vector sets, as an installed tool does.
echo "== the shipped vectors from the unpacked package"
dpkg-deb -x "$out/$deb" "$scratch/root"
for set in v1 export_v1; do
  args=(run-test-vectors)
  [[ $set == export_v1 ]] && args+=(--export)
  result=$("$scratch/root/usr/bin/jorvelfile-verify" "${args[@]}")
  echo "$set: $result"
  [[ $result == "run-test-vectors: ok" ]]
done

echo "== lintian"
lintian --fail-on error "$out/$deb"
echo "package: $out/$deb"
