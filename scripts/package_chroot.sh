#!/usr/bin/env bash
# Run by scripts/package.sh as root inside its clean build chroot, /proc mounted: installs only the
# Build-Depends, builds the package as an unprivileged user, then removes them, installs the package and
# runs the tests that debian/tests/control declares, as another. Usage: package_chroot.sh <source dir> <jobs>
set -euo pipefail
src=$1
jobs=$2
export DEBIAN_FRONTEND=noninteractive
builder=builder
tester=tester

# apt's own output is shown only when it fails.
quiet() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# as_user <user> <command...>: the command with a minimal environment, as a build daemon gives it.
as_user() {
  local user=$1
  shift
  setpriv --reuid="$user" --regid="$user" --init-groups -- \
    env -i PATH=/usr/bin:/bin HOME=/nonexistent LANG=C.UTF-8 TMPDIR=/tmp "$@"
}

installed() { dpkg-query -W -f='${binary:Package}\n' | sort; }

# Without the build's tests, the nocheck profile leaves out what only they need, so that such a
# build also shows the <!nocheck> marks to be right.
options=${PACKAGE_BUILD_OPTIONS:-}
profiles=""
[[ " $options " == *" nocheck "* ]] && profiles=nocheck

echo "== Build-Depends"
quiet apt-get update
base=$(installed)
# Recommends stay out: a package that only a recommendation brings in would hide a missing build dependency.
quiet apt-get build-dep -y --no-install-recommends ${profiles:+-P "$profiles"} "$src"

echo "== dpkg-buildpackage"
# As a user of its own, as Debian's build daemons build (Rules-Requires-Root: no, so no fakeroot
# either), owning the source copy and the directory the packages land in; the build's tests run as
# that user too. The source package is built as well, for lintian to check debian/ as a whole.
# terse: the log shows what fails, not every command line.
echo "$builder:x:1001:1001:package build:/nonexistent:/usr/sbin/nologin" >>/etc/passwd
echo "$builder:x:1001:" >>/etc/group
chown -R "$builder:" "$(dirname "$src")"
as_user "$builder" DEB_BUILD_OPTIONS="terse $options" DEB_BUILD_PROFILES="$profiles" \
  sh -c 'cd "$1" && exec dpkg-buildpackage -us -uc -j"$2"' build "$src" "$jobs"

# The tests see only the package and what it depends on, as in a fresh test bed.
name=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Source)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
deb="$(dirname "$src")/${name}_${version}_$(dpkg --print-architecture).deb"
mapfile -t build_depends < <(comm -13 <(echo "$base") <(installed))
quiet apt-get purge -y "${build_depends[@]}"

# debian/tests/control: stanzas of Tests, Depends and Restrictions. A field or restriction this
# runner does not know stops the run rather than being ignored.
tests=() depends=() restrictions=()
stanza_tests="" stanza_depends="" stanza_restrictions="" field=""
end_stanza() {
  if [[ -n ${stanza_tests// /} ]]; then
    tests+=("$stanza_tests") depends+=("$stanza_depends") restrictions+=("$stanza_restrictions")
  elif [[ -n $stanza_depends$stanza_restrictions ]]; then
    echo "debian/tests/control: a stanza without Tests" >&2
    exit 1
  fi
  stanza_tests="" stanza_depends="" stanza_restrictions=""
}
while IFS= read -r line || [[ -n $line ]]; do
  [[ $line == '#'* ]] && continue
  if [[ -z ${line//[[:space:]]/} ]]; then
    end_stanza
    field=""
    continue
  fi
  if [[ $line == [[:space:]]* ]]; then
    value=$line
  else
    field=${line%%:*}
    field=${field,,}
    value=${line#*:}
  fi
  case $field in
    tests) stanza_tests+=" $value" ;;
    depends) stanza_depends+=" $value" ;;
    restrictions) stanza_restrictions+=" $value" ;;
    *) echo "debian/tests/control: field '$field' is not supported here" >&2; exit 1 ;;
  esac
done <"$src/debian/tests/control"
end_stanza
if ((${#tests[@]} == 0)); then
  echo "debian/tests/control declares no test" >&2
  exit 1
fi

# "@" stands for the package just built.
install=()
for list in "${depends[@]}"; do
  IFS=, read -ra items <<<"$list"
  for item in "${items[@]}"; do
    item=${item//[[:space:]]/}
    [[ -z $item ]] && continue
    if [[ $item == @ ]]; then install+=("$deb"); else install+=("$item"); fi
  done
done
echo "== install ${install[*]##*/}"
quiet apt-get install -y --no-install-recommends "${install[@]}"

echo "== debian/tests"
# Tests run unprivileged unless they declare needs-root.
echo "$tester:x:1000:1000:package tests:/nonexistent:/usr/sbin/nologin" >>/etc/passwd
echo "$tester:x:1000:" >>/etc/group
failed=0
for i in "${!tests[@]}"; do
  allow_stderr=no user=$tester
  for restriction in ${restrictions[i]//,/ }; do
    case $restriction in
      allow-stderr) allow_stderr=yes ;;
      needs-root) user=root ;;
      *) echo "debian/tests/control: restriction '$restriction' is not supported here" >&2; exit 1 ;;
    esac
  done
  for test in ${tests[i]//,/ }; do
    work=$(mktemp -d)
    chmod 0755 "$work"
    mkdir "$work/tmp" "$work/out"
    chown "$user:" "$work/tmp"
    status=0
    (cd "$src" && as_user "$user" AUTOPKGTEST_TMP="$work/tmp" "debian/tests/$test") \
      >"$work/out/stdout" 2>"$work/out/stderr" </dev/null || status=$?
    sed "s/^/$test: /" "$work/out/stdout"
    if ((status != 0)); then
      echo "$test: FAIL (exit status $status)"
      failed=1
    elif [[ -s $work/out/stderr && $allow_stderr == no ]]; then
      echo "$test: FAIL (wrote to standard error)"
      failed=1
    else
      echo "$test: PASS"
    fi
    sed "s/^/$test (stderr): /" "$work/out/stderr"
    rm -rf "$work"
  done
done

# The installed tool names the revision the source copy was made from; a copy of a modified checkout
# records the commit alone, and its tree is unknown.
if [[ -f $src/.source-revision ]]; then
  mapfile -t revision <"$src/.source-revision"
  reported=$(jorvelfile-verify --version | sed -n 's/^source commit: //p; s/^source tree SHA-256: //p')
  if [[ $reported != "${revision[0]}"$'\n'"${revision[1]:-unknown}" ]]; then
    echo "the installed tool reports revision '$reported', the source is '${revision[*]}'" >&2
    failed=1
  fi
fi
exit "$failed"
