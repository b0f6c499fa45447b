#!/usr/bin/env python3
# Checks that the manual page's OUTPUT section lists every JSON member the built tool prints, with
# its type, and no member it never prints. Run by CTest:
# manual_page_output_test.py <page> <built tool> <build share dir>
"""The page lists a member as the tag of a .TP paragraph: `.BR name " (type)"`, or several names
joined by `", "` before one type, the type being the first words inside the parentheses. The
members of the fixed `checks` object are named in its paragraph instead.

The tool runs every kind of command with --json on a copy of the shipped vector sets: each result
kind, an error result, a vector run with a mismatch and the export forms. Every member of every
printed object, at any depth (below `checks` only the names), must be listed with the type of its
value, and every listed member with its type must have been printed at least once."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

TAG = re.compile(r'^\.BR ((?:[a-z0-9_]+ ", " )*[a-z0-9_]+) " \(([a-z ]+?)[,)]')


def listed_members(page):
    text = page.read_text(encoding="utf-8")
    section = text.split("\n.SH OUTPUT\n", 1)[1].split("\n.SH ", 1)[0]
    lines = section.splitlines()
    listed = set()
    for previous, line in zip(lines, lines[1:]):
        if previous == ".TP":
            match = TAG.match(line)
            if match:
                for name in match.group(1).split(' ", " '):
                    listed.add((name, match.group(2)))
    return listed, section


def type_of(value):
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, str):
        return "string"
    if isinstance(value, dict):
        return "object"
    if value and all(isinstance(item, dict) for item in value):
        return "array of objects"
    if value and all(isinstance(item, int) and not isinstance(item, bool) for item in value):
        return "array of integers"
    return "array"


def collect(value, printed, checks):
    if isinstance(value, dict):
        for name, member in value.items():
            printed.add((name, type_of(member)))
            if name == "checks":
                checks.update(member)
            else:
                collect(member, printed, checks)
    elif isinstance(value, list):
        for item in value:
            collect(item, printed, checks)


def main():
    page, tool, share = Path(sys.argv[1]), str(Path(sys.argv[2]).resolve()), Path(sys.argv[3])
    listed, section = listed_members(page)
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        vectors = scratch / "vectors"
        shutil.copytree(share / "test_vectors", vectors)
        for key in vectors.glob("*/keys/*.json"):
            key.chmod(0o600)
        (scratch / "tmp").mkdir()
        (scratch / "out").mkdir()
        results = scratch / "results.json"
        results.write_text('{"schema_version":1,"results":[{"id":"a","component":"cli","outcome":"pass"}]}')
        # A vector set whose first fixture expects another package digest.
        manifest = json.loads((vectors / "v1/manifest.json").read_text(encoding="utf-8"))
        manifest["fixtures"][0]["expected_package_sha256"] = "0" * 64
        (vectors / "v1/mismatch.json").write_text(
            json.dumps(manifest, separators=(",", ":"), sort_keys=True, ensure_ascii=False), encoding="utf-8")

        v1, export = "v1/packages/root-three-chunks.jfv", "export_v1/packages/root-three-chunks.jfv"
        runs = [
            (0, ["--version"]),
            (0, ["inspect", v1]),
            (0, ["verify", v1, "--key-file", "v1/keys/root.json"]),
            (0, ["decrypt", v1, "--key-file", "v1/keys/root.json", "--output", str(scratch / "out/a.bin")]),
            (0, ["verify-export", export, "--key-file", "export_v1/keys/export-root.json"]),
            (0, ["decrypt-export", export, "--key-file", "export_v1/keys/export-root.json",
                 "--output", str(scratch / "out/b.bin")]),
            (0, ["encrypt", "v1/plaintext/short.bin", "--key-file", "v1/keys/root.json",
                 "--output", str(scratch / "out/c.jfv")]),
            (0, ["run-test-vectors", "--vectors", "v1/manifest.json"]),
            (0, ["run-test-vectors", "--export", "--vectors", "export_v1/manifest.json"]),
            (6, ["run-test-vectors", "--vectors", "v1/mismatch.json"]),
            (0, ["create-report", "--results", str(results), "--output", str(scratch / "out/report.json")]),
            (5, ["inspect", "missing.jfv"]),
        ]
        printed, checks = set(), set()
        environment = dict(os.environ, TMPDIR=str(scratch / "tmp"), SOURCE_DATE_EPOCH="1700000000")
        for status, arguments in runs:
            run = subprocess.run([tool, *arguments, "--json"], cwd=vectors, env=environment,
                                 capture_output=True, check=False)
            lines = run.stdout.decode("utf-8").split("\n")
            if run.returncode != status or run.stderr or len(lines) != 2 or lines[1]:
                failures.append(f"{' '.join(arguments)}: status {run.returncode}, stdout {run.stdout!r}, "
                                f"stderr {run.stderr!r}")
                continue
            collect(json.loads(lines[0]), printed, checks)
        left = os.listdir(scratch / "tmp")
        if left:
            failures.append(f"left in TMPDIR: {left}")

    for name, kind in sorted(printed - listed):
        failures.append(f"printed but not listed in OUTPUT: {name} ({kind})")
    for name, kind in sorted(listed - printed):
        failures.append(f"listed in OUTPUT but never printed: {name} ({kind})")
    for name in sorted(checks):
        if not re.search(rf"^\.BR? {name}\b", section, re.M):
            failures.append(f"check not named in OUTPUT: {name}")
    for failure in failures:
        print("FAILED:", failure)
    print(f"{len(printed)} members printed, {len(listed)} listed, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
