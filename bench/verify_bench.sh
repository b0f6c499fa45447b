#!/usr/bin/env bash
# Times the verification, encryption and capture commands on a 1 GiB package beside the stock
# tools doing the same mandated work, with peak RSS. Run: bench/verify_bench.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
size_mib=${2:-1024}
tool="$build/verification/tools/jorvelfile-verify"
maker="$build/tests/tools/make_vault_package"
cmake --build "$build" --target jorvelfile-verify make_vault_package >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/jfv-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/tmp" "$scratch/out"
export TMPDIR="$scratch/tmp"
plain="$scratch/plain.bin"
package="$scratch/package.jfv"
key="$scratch/key.json"
export_key="$scratch/export-key.json"

head -c "$((size_mib * 1048576))" /dev/urandom >"$plain"
"$maker" "$plain" "$package" "$key" direct-content-key >/dev/null

# The export key of a direct package carries the file key itself.
python3 - "$tool" "$package" "$key" "$export_key" <<'PY'
import json, os, subprocess, sys
tool, package, key, out = sys.argv[1:]
info = json.loads(subprocess.run([tool, "inspect", package, "--json"], check=True, capture_output=True).stdout)
content = json.load(open(key))["content_key"]
text = json.dumps({"content_key": content, "key_type": "vault-content-verification-key",
                   "object_uuid": info["object_uuid"], "observed_object_version": 1,
                   "package_sha256": info["package_sha256"], "schema_version": 1,
                   "verification_scope": "content-and-layout"}, separators=(",", ":"), sort_keys=True)
fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
os.write(fd, text.encode())
os.close(fd)
PY

# A capture cut from the package: the fixed entries in a capture manifest, each chunk a file.
capture="$scratch/capture"
mkdir "$capture" "$capture/chunks"
python3 "$root/scripts/cut_capture.py" "$package" "$capture/capture.json" "$capture/chunks"

# name, then the command; a run's output path is removed before each run.
declare -a names commands
add() { names+=("$1"); commands+=("$2"); }
out="$scratch/out/plain.out"
add "jorvelfile-verify --version" "$tool --version"
add "jorvelfile-verify inspect" "$tool inspect $package"
add "jorvelfile-verify verify-package" "$tool verify-package $package --key-file $key"
add "jorvelfile-verify decrypt" "rm -f $out; $tool decrypt $package --key-file $key --output $out"
add "jorvelfile-verify decrypt --overwrite" "touch $out; $tool decrypt $package --key-file $key --output $out --overwrite"
add "jorvelfile-verify verify-export" "$tool verify-export $package --key-file $export_key"
add "jorvelfile-verify decrypt-export" "rm -f $out; $tool decrypt-export $package --key-file $export_key --output $out"
add "openssl dgst -sha256 package" "openssl dgst -sha256 $package"
add "openssl dgst -sha256 plaintext" "openssl dgst -sha256 $plain"
add "openssl enc -aes-256-ctr package" "openssl enc -aes-256-ctr -K $(printf '%064d' 0) -iv $(printf '%032d' 0) -in $package -out /dev/null"
add "dd bs=1M conv=fsync plaintext" "rm -f $out; dd if=$plain of=$out bs=1M conv=fsync status=none"
pkg_out="$scratch/out/package.out"
add "jorvelfile-verify encrypt" "rm -f $pkg_out; $tool encrypt $plain --key-file $key --output $pkg_out"
add "jorvelfile-verify assemble-capture" "rm -f $pkg_out; $tool assemble-capture --manifest $capture/capture.json --chunks $capture/chunks --output $pkg_out"
add "cp plaintext into TMPDIR" "rm -f $TMPDIR/copy; cp $plain $TMPDIR/copy"
add "dd bs=1M conv=fsync package" "rm -f $pkg_out; dd if=$package of=$pkg_out bs=1M conv=fsync status=none"
add "openssl enc -aes-256-ctr plaintext" "openssl enc -aes-256-ctr -K $(printf '%064d' 0) -iv $(printf '%032d' 0) -in $plain -out /dev/null"
add "cat chunk files" "cat $capture/chunks/* >/dev/null"

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# One timed run: wall seconds and peak RSS (KiB) of the measured command.
measure() {
    local command=$1 stats="$scratch/stats"
    local setup="${command%%; *}" main="${command#*; }"
    [[ "$main" == "$command" ]] && setup=":"
    eval "$setup"
    local start end
    start=$(date +%s.%N)
    /usr/bin/time -f %M -o "$stats" bash -c "$main" >/dev/null
    end=$(date +%s.%N)
    echo "$(calc "$end - $start") $(cat "$stats")"
}

declare -A median rss
for i in "${!names[@]}"; do
    measure "${commands[$i]}" >/dev/null # warm-up
    times=()
    peak=0
    for _ in 1 2 3 4 5; do
        read -r seconds kib < <(measure "${commands[$i]}")
        times+=("$seconds")
        ((kib > peak)) && peak=$kib
    done
    median[$i]=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
    rss[$i]=$peak
done

printf '%-40s %10s %12s\n' "command (${size_mib} MiB)" "median s" "peak RSS MiB"
for i in "${!names[@]}"; do
    printf '%-40s %10.3f %12.1f\n' "${names[$i]}" "${median[$i]}" "$(calc "${rss[$i]} / 1024")"
done

t() { echo "${median[$1]}"; }
check() { # label, measured, bound
    local verdict=met
    awk "BEGIN { exit !($2 > $3) }" && verdict=MISSED
    printf '%-52s %8.3f <= %8.3f  %s\n' "$1" "$2" "$3" "$verdict"
}
echo
check "verify-package - inspect <= 1.2 x (dgst plain + enc)" "$(calc "$(t 2) - $(t 1)")" "$(calc "1.2 * ($(t 8) + $(t 9))")"
check "decrypt - verify-package <= 1.2 x dd" "$(calc "$(t 3) - $(t 2)")" "$(calc "1.2 * $(t 10)")"
check "verify-export - inspect <= 1.2 x (dgst plain + enc)" "$(calc "$(t 5) - $(t 1)")" "$(calc "1.2 * ($(t 8) + $(t 9))")"
check "decrypt-export - verify-export <= 1.2 x dd" "$(calc "$(t 6) - $(t 5)")" "$(calc "1.2 * $(t 10)")"
# encrypt: dgst input + dgst package + enc input + cp input + dd package.
check "encrypt <= 1.25 x its analogue" "$(t 11)" "$(calc "1.25 * ($(t 8) + $(t 7) + $(t 15) + $(t 13) + $(t 14))")"
# assemble-capture: cat the chunks twice + dd package + dgst package.
check "assemble-capture <= 1.25 x its analogue" "$(t 12)" "$(calc "1.25 * (2 * $(t 16) + $(t 14) + $(t 7))")"
rm -f "$TMPDIR/copy"
limit=$(calc "${rss[0]} / 1024 + 72")
for i in 1 2 3 4 5 6 11 12; do
    check "peak RSS ${names[$i]#jorvelfile-verify } <= --version + 72 MiB" "$(calc "${rss[$i]} / 1024")" "$limit"
done
