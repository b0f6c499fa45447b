#!/usr/bin/env bash
# Builds the Debian packages of this checkout into build-deb/ as Debian's build daemons do, as an
# unprivileged user in a clean bookworm chroot holding only the Build-Depends; tests the installed
# package there (debian/tests) and checks source and binary with lintian. Run from anywhere, as root
# or with sudo: scripts/package.sh [--allow-modified]
# (A checkout that differs from HEAD is refused unless --allow-modified is given; DEB_BUILD_OPTIONS=nocheck
# skips the build's tests; CI=true makes the chroot afresh instead of using the cached one in build-deb/.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
allow_modified=false
for argument in "$@"; do
  case $argument in
    --allow-modified) allow_modified=true ;;
    *) echo "usage: scripts/package.sh [--allow-modified]" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  exec sudo --preserve-env=DEB_BUILD_OPTIONS,JFV_JOBS,CI,TMPDIR "$0" "$@"
fi
jobs=${JFV_JOBS:-$(nproc)}
"$root/scripts/install_deps.sh" package

# The package records the commit it is built from, so it is built from that commit's files: what the
# copy below would take beyond them (a tracked file changed or staged, an untracked one) is refused,
# or with --allow-modified built as sources that no tree digest names.
checkout=false
commit=""
modified=false
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  checkout=true
  commit=$(git -C "$root" rev-parse HEAD)
  changes=$(git -C "$root" --no-optional-locks status --porcelain --untracked-files=normal)
  if [[ -n $changes ]]; then
    modified=true
    if [[ $allow_modified != true ]]; then
      echo "scripts/package.sh: the checkout differs from HEAD; commit or remove these, or pass --allow-modified:" >&2
      printf '%s\n' "$changes" >&2
      exit 1
    fi
  fi
fi

# Each build of a checkout is a snapshot of its commit, a version after the changelog's that moves
# with the commit: 0.1.5+git<commit time, UTC>.<commit>. Taken from the commit, not the clock, so
# that the same commit builds the same package. Without a repository the changelog's version stands.
upstream=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
version=$upstream
if [[ $checkout == true ]]; then
  commit_time=$(git -C "$root" log -1 --format=%ct "$commit")
  version="$upstream+git$(date -u -d "@$commit_time" +%Y%m%d%H%M%S).${commit:0:12}"
fi
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb="jorvelfile-verify_${version}_${arch}.deb"
changes="jorvelfile-verify_${version}_${arch}.changes"
out="$root/build-deb"
mkdir -p "$out"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/jfv-package.XXXXXX")
partial="$out/.base-$$.tar"
# Every mount is made in a private mount namespace and ends with it, so nothing here can be left
# mounted; --one-file-system all the same, so that removing the scratch directory never crosses one.
trap 'rm -rf --one-file-system "$scratch"; rm -f "$partial"' EXIT
started=$SECONDS

# The chroot comes from the Debian mirrors that the host's apt uses, the only ones CI reaches.
debian_sources() {
  apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(CODENAME) $(COMPONENT)' \
    'Identifier: Packages' 'Origin: Debian' |
    awk '$1 == "deb" && $3 ~ /^bookworm(-updates|-security)?$/' | sort -u
}
mapfile -t sources < <(debian_sources)
if ! printf '%s\n' "${sources[@]}" | grep -q ' bookworm '; then
  apt-get update -qq
  mapfile -t sources < <(debian_sources)
fi
if ! printf '%s\n' "${sources[@]}" | grep -q ' bookworm '; then
  echo "scripts/package.sh: apt on this machine names no Debian bookworm mirror" >&2
  exit 1
fi

# in_namespace <proc mount point> <command...>: the command as the first process of new PID and mount
# namespaces; when it ends, or this script is killed, every process and mount in them goes too.
in_namespace() {
  local proc=$1
  shift
  unshare --mount --propagation private --pid --fork --kill-child --mount-proc="$proc" "$@"
}

# make_base <target>: a buildd chroot (the essential packages, build-essential and apt) as a directory
# or, for a target ending in .tar, a tarball.
base_options=(--variant=buildd --mode=root --quiet --dpkgopt=force-unsafe-io --aptopt='Acquire::Retries "3"')
make_base() {
  TMPDIR="$scratch" in_namespace /proc mmdebstrap "${base_options[@]}" bookworm "$1" "${sources[@]}"
}

echo "== clean bookworm chroot"
chroot_dir="$scratch/chroot"
if [[ ${CI:-} == true ]]; then
  make_base "$chroot_dir"
else
  # Cached between local runs for a week, under a name that changes with the mirrors and options.
  key=$(printf '%s\n' "${sources[@]}" "${base_options[@]}" | sha256sum | cut -c1-16)
  cache="$out/bookworm-buildd-$key.tar"
  if [[ -z $(find "$cache" -mtime -7 2>/dev/null) ]]; then
    rm -f "$out"/bookworm-buildd-*.tar
    make_base "$partial"
    mv "$partial" "$cache"
  else
    echo "(from $cache)"
  fi
  mkdir "$chroot_dir"
  tar -C "$chroot_dir" -xpf "$cache"
fi
cp -L /etc/resolv.conf "$chroot_dir/etc/resolv.conf"

# The package is built from a copy of the checkout's files (without what .gitignore names, so
# without any build directory): nothing is read from a build tree and nothing is written to the
# checkout. The copy records the commit and tree digest for the build, which has no repository; the
# commit alone for a modified checkout, whose files no digest names.
src="/build/jorvelfile-verify-$version"
mkdir -p "$chroot_dir$src"
if [[ $checkout == true ]]; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null --ignore-failed-read -T - -cf - | tar -C "$chroot_dir$src" -xf -
  {
    echo "$commit"
    if [[ $modified != true ]]; then
      git -C "$root" ls-tree -r --full-tree "$commit" | sha256sum | cut -d' ' -f1
    fi
  } >"$chroot_dir$src/.source-revision"
  # Only the copy's changelog is stamped, with an entry of the snapshot version dated and signed as
  # the changelog's top entry is by its maintainer, at the commit time.
  changelog="$chroot_dir$src/debian/changelog"
  {
    printf '%s (%s) %s; urgency=%s\n\n' "$(dpkg-parsechangelog -l "$changelog" -S Source)" "$version" \
      "$(dpkg-parsechangelog -l "$changelog" -S Distribution)" "$(dpkg-parsechangelog -l "$changelog" -S Urgency)"
    printf '  * Snapshot of commit %s.\n\n' "$commit"
    printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l "$changelog" -S Maintainer)" \
      "$(LC_ALL=C date -u -R -d "@$commit_time")"
    cat "$changelog"
  } >"$changelog.new"
  mv "$changelog.new" "$changelog"
else
  tar -C "$root" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$chroot_dir$src" -xf -
fi

in_namespace "$chroot_dir/proc" sh -c '
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$1/dev/shm"
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$1/sys"
  exec chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    PACKAGE_BUILD_OPTIONS="$4" /bin/bash "$2/scripts/package_chroot.sh" "$2" "$3"
' sh "$chroot_dir" "$src" "$jobs" "${DEB_BUILD_OPTIONS:-}"
# The source and binary packages and what the .changes lists with them.
find "$chroot_dir/build" -maxdepth 1 -type f -name "*_${version}[._]*" -exec mv -f -t "$out" {} +

# A checkout's package sorts after every release of its changelog and names the commit it was made from.
if [[ $checkout == true ]]; then
  built=$(dpkg-deb --field "$out/$deb" Version)
  if ! dpkg --compare-versions "$built" gt "$upstream" || [[ $built != "$upstream+git"*".${commit:0:12}" ]]; then
    echo "scripts/package.sh: $deb has version $built, not a snapshot of $upstream at commit $commit" >&2
    exit 1
  fi
  echo "version $built"
fi

echo "== lintian"
# The source package too: only its check reads debian/copyright as the machine-readable format.
# Every tag is shown, pedantic ones too; an error or a warning fails the package, the others inform.
lintian --pedantic --display-info --fail-on error,warning "$out/$changes"
echo "package: $out/$deb ($((SECONDS - started)) s)"
