#!/usr/bin/env bash
# Times the verification, encryption and capture commands on a 1 GiB package beside the stock
# tools doing the same mandated work, with peak RSS.
# Run: bench/verify_bench.sh [BUILD_DIR] [SIZE_MIB] [MODES]
#
# MODES is "idle", "busy" or "idle busy" (the default); each mode prints its own table and goal
# lines. In the busy mode a background writer fills a 2 GiB file in the scratch directory (the
# file system the outputs go to) over and over with `dd bs=1M conv=fsync`, so every command runs
# while another process dirties pages and waits on writeback. The script starts the writer after
# the fixtures are made, stops it when the mode ends, and its exit trap stops it on every exit.
#
# Every command gets one untimed warm-up. The commands that have a yardstick are timed in pairs:
# five rounds, each running the command right before its yardstick (the stock tools doing the
# same work), so a load that comes and goes hits both alike; the goal is on the median of the
# five per-round ratios. The table shows each command's median over all its timed runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
size_mib=${2:-1024}
modes=${3:-idle busy}
for mode in $modes; do
    [[ "$mode" == idle || "$mode" == busy ]] || { echo "unknown mode: $mode" >&2; exit 2; }
done
tool="$build/verification/tools/jorvelfile-verify"
maker="$build/tests/tools/make_vault_package"
cmake --build "$build" --target jorvelfile-verify make_vault_package >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/jfv-bench.XXXXXX")
writer=
stop_writer() {
    if [[ -n "$writer" ]]; then
        kill "$writer" 2>/dev/null || true
        wait "$writer" 2>/dev/null || true
        writer=
    fi
    rm -f "$scratch/busy.fill"
}
trap 'stop_writer; rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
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
median_of() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The busy writer: rewrites one 2 GiB file with fsync, again and again, until told to stop; it
# takes its running dd down with it.
busy_writer() {
    local dd_pid=
    trap '[[ -n "$dd_pid" ]] && kill "$dd_pid" 2>/dev/null; exit 0' TERM
    while :; do
        dd if=/dev/zero of="$scratch/busy.fill" bs=1M count=2048 conv=fsync status=none &
        dd_pid=$!
        wait "$dd_pid" || true
    done
}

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

# Pairs: label, the command, its yardstick (commands whose times add up), idle and busy bounds.
pair_labels=("decrypt / (verify-package + dd plaintext)"
             "decrypt-export / (verify-export + dd plaintext)"
             "encrypt / analogue"
             "assemble-capture / analogue")
pair_mains=(3 6 11 12)
# encrypt: dgst input + dgst package + enc input + cp input + dd package.
# assemble-capture: cat the chunks twice + dd package + dgst package.
pair_yards=("2 10" "5 10" "8 7 15 13 14" "16 16 14 7")
pair_idle=(1.1 1.1 1.25 1.25)
pair_busy=(1.2 1.2 1.25 1.25)

run_mode() {
    local mode=$1
    declare -A samples=() rss=() median=() paired=()
    local i p seconds kib yard total
    if [[ "$mode" == busy ]]; then
        busy_writer &
        writer=$!
    fi
    for i in "${!names[@]}"; do
        measure "${commands[$i]}" >/dev/null # warm-up
        rss[$i]=0
    done
    for p in "${!pair_mains[@]}"; do
        paired[${pair_mains[$p]}]=1
        for i in ${pair_yards[$p]}; do paired[$i]=1; done
    done
    record() { # index: one timed run, its seconds left in $seconds
        read -r seconds kib < <(measure "${commands[$1]}")
        samples[$1]+=" $seconds"
        ((kib > rss[$1])) && rss[$1]=$kib
        return 0
    }
    for i in "${!names[@]}"; do
        [[ -n "${paired[$i]:-}" ]] && continue
        for _ in 1 2 3 4 5; do record "$i"; done
    done
    declare -A pair_ratios=()
    for p in "${!pair_mains[@]}"; do
        for _ in 1 2 3 4 5; do
            record "${pair_mains[$p]}"
            local main_seconds=$seconds
            total=0
            for yard in ${pair_yards[$p]}; do
                record "$yard"
                total=$(calc "$total + $seconds")
            done
            pair_ratios[$p]+=" $(calc "$main_seconds / $total")"
        done
    done
    stop_writer

    for i in "${!names[@]}"; do
        # shellcheck disable=SC2086
        median[$i]=$(median_of ${samples[$i]})
    done
    echo
    printf '%-40s %10s %12s\n' "command (${size_mib} MiB, $mode)" "median s" "peak RSS MiB"
    for i in "${!names[@]}"; do
        printf '%-40s %10.3f %12.1f\n' "${names[$i]}" "${median[$i]}" "$(calc "${rss[$i]} / 1024")"
    done

    t() { echo "${median[$1]}"; }
    check() { # label, measured, bound
        local verdict=met
        awk "BEGIN { exit !($2 > $3) }" && verdict=MISSED
        printf '%-62s %8.3f <= %8.3f  %s\n' "$1" "$2" "$3" "$verdict"
    }
    echo
    check "verify-package - inspect <= 1.2 x (dgst plain + enc)" "$(calc "$(t 2) - $(t 1)")" "$(calc "1.2 * ($(t 8) + $(t 9))")"
    check "decrypt - verify-package <= 1.2 x dd" "$(calc "$(t 3) - $(t 2)")" "$(calc "1.2 * $(t 10)")"
    check "verify-export - inspect <= 1.2 x (dgst plain + enc)" "$(calc "$(t 5) - $(t 1)")" "$(calc "1.2 * ($(t 8) + $(t 9))")"
    check "decrypt-export - verify-export <= 1.2 x dd" "$(calc "$(t 6) - $(t 5)")" "$(calc "1.2 * $(t 10)")"
    check "encrypt <= 1.25 x its analogue" "$(t 11)" "$(calc "1.25 * ($(t 8) + $(t 7) + $(t 15) + $(t 13) + $(t 14))")"
    check "assemble-capture <= 1.25 x its analogue" "$(t 12)" "$(calc "1.25 * (2 * $(t 16) + $(t 14) + $(t 7))")"
    for p in "${!pair_mains[@]}"; do
        local bound=${pair_idle[$p]}
        [[ "$mode" == busy ]] && bound=${pair_busy[$p]}
        # shellcheck disable=SC2086
        check "${pair_labels[$p]}, pair median" "$(median_of ${pair_ratios[$p]})" "$bound"
        echo "    per round:${pair_ratios[$p]}"
    done
    local limit
    limit=$(calc "${rss[0]} / 1024 + 72")
    for i in 1 2 3 4 5 6 11 12; do
        check "peak RSS ${names[$i]#jorvelfile-verify } <= --version + 72 MiB" "$(calc "${rss[$i]} / 1024")" "$limit"
    done
    rm -f "$TMPDIR/copy"
}

for mode in $modes; do
    run_mode "$mode"
done
