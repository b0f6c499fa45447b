#!/usr/bin/env python3
# Rebuilds the shipped conformance vector sets (v1, export_v1, v0) from the independent fixtures in
# tests/data/independent. Run: scripts/make_test_vectors.py, or with --check to compare only.
"""Every expected outcome and digest comes from the independent fixtures themselves (their
cases.json and their files, hashed here); nothing is taken from a run of this project's verifier.
Any inconsistency between cases.json and the files stops the script, and so does a set that
would lose a success or a failure for one of its key types.

With --check the sets are built in a temporary directory and compared with the shipped ones,
file for file; a difference, or a shipped file the script would not write, fails."""

import filecmp
import hashlib
import json
import shutil
import sys
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "tests" / "data" / "independent"
TARGET = ROOT / "share" / "jorvelfile-verifier" / "test_vectors"
CASES = "tests/data/independent/cases.json"

# The plaintext each damaged package was made from, by its description in cases.json: every
# damaged format 1 package is a variant of the direct three-chunk package, every damaged format 0
# one of the direct legacy package. Intact packages take the plaintext their success case names.
DAMAGED_SOURCE_PLAINTEXT = {
    "packages/chunk-byte-flipped.jfv": "plaintext/three-chunks.bin",
    "packages/chunk-from-other-package.jfv": "plaintext/three-chunks.bin",
    "packages/chunks-swapped.jfv": "plaintext/three-chunks.bin",
    "packages/last-chunk-truncated.jfv": "plaintext/three-chunks.bin",
    "packages/manifest-aad-algorithm-edited.jfv": "plaintext/three-chunks.bin",
    "packages/manifest-chunk-size-edited.jfv": "plaintext/three-chunks.bin",
    "packages/manifest-ciphertext-total-edited.jfv": "plaintext/three-chunks.bin",
    "packages/manifest-generation-edited.jfv": "plaintext/three-chunks.bin",
    "packages/manifest-object-uuid-edited.jfv": "plaintext/three-chunks.bin",
    "packages/manifest-plaintext-total-edited.jfv": "plaintext/three-chunks.bin",
    "packages/manifest-tag-flipped.jfv": "plaintext/three-chunks.bin",
    "packages/protected-digest-wrong.jfv": "plaintext/three-chunks.bin",
    "packages/v0-chunk-flipped.jfv": "plaintext/legacy-v0.bin",
    "packages/v0-v1-commitment.jfv": "plaintext/legacy-v0.bin",
}

# The runner only verifies; a decrypt case becomes a fixture only when no verification case pairs
# the same package, key and opt-in, since it would otherwise repeat that case's fixture.
VERIFY_COMMAND = {"v1": "verify-package", "v0": "verify-package", "export_v1": "verify-export"}
DECRYPT_COMMAND = {"verify-package": "decrypt", "verify-export": "decrypt-export"}

# The key types each set must show both accepted and refused, so that a run on another build
# tells whether that build refuses a wrong key of every kind it takes.
PACKAGE_KEY_TYPES = ("direct-content-key", "root-key", "scope-key", "public-share-key",
                     "vault-intake-key")
REQUIRED_KEY_TYPES = {"v1": PACKAGE_KEY_TYPES, "v0": PACKAGE_KEY_TYPES,
                      "export_v1": ("vault-content-verification-key",)}


def fail(message):
    sys.exit("make_test_vectors: " + message)


def sha256(relative):
    return hashlib.sha256((SOURCE / relative).read_bytes()).hexdigest()


def package_format(relative):
    # Read from the package's own stored manifest entry, not from any verifier.
    with zipfile.ZipFile(SOURCE / relative) as archive:
        return json.loads(archive.read("jfv.json"))["format_version"]


def key_type(relative):
    return json.loads((SOURCE / relative).read_text())["key_type"]


def canonical(value):
    # The compact form the verifier's JSON writer produces: sorted members, no white space.
    # Both writers agree byte for byte on printable ASCII only, so anything else stops here.
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    if not all(" " <= ch <= "~" for ch in text):
        fail("a manifest would hold text outside printable ASCII")
    return text.encode("ascii")


def outcome(case):
    expect = case["expect"]
    return ("success", "") if expect["ok"] else ("failure", expect["category"])


def set_of(case):
    command = case["command"]
    if command in ("verify-export", "decrypt-export"):
        if case["allow_legacy_v0"]:
            fail(f"{case['id']}: an export case cannot take the legacy opt-in")
        return "export_v1"
    if command in ("verify-package", "decrypt"):
        if package_format(case["package"]) == 0:
            return "v0"
        if case["allow_legacy_v0"]:
            fail(f"{case['id']}: a format 1 case with the legacy opt-in")
        return "v1"
    fail(f"{case['id']}: unknown command {command}")


def success_plaintexts(cases):
    """The plaintext file each intact package decrypts to, by its successful cases."""
    plaintext_by_digest = {sha256(p.relative_to(SOURCE)): str(p.relative_to(SOURCE))
                           for p in sorted((SOURCE / "plaintext").glob("*.bin"))}
    found = {}
    for case in cases:
        expect = case["expect"]
        if case["key"] is None or not expect["ok"]:
            continue
        digest = expect["result"]["plaintext_sha256"]
        if digest not in plaintext_by_digest:
            fail(f"{case['id']}: no plaintext file has SHA-256 {digest}")
        named = expect.get("plaintext")
        if named is not None and sha256(named) != digest:
            fail(f"{case['id']}: {named} does not have the expected SHA-256")
        if expect["result"]["package_sha256"] != sha256(case["package"]):
            fail(f"{case['id']}: {case['package']} does not have the expected SHA-256")
        known = found.setdefault(case["package"], plaintext_by_digest[digest])
        if known != plaintext_by_digest[digest]:
            fail(f"{case['id']}: {case['package']} decrypts to two plaintexts")
    return found


def fixture_of(case, set_name, plaintext):
    result, category = outcome(case)
    package = case["package"]
    fixture = {
        "id": case["id"],
        "producer": {"case": case["id"], "description": case["description"],
                     "implementation": "independent", "source": CASES},
        "vector_version": 1,
        "package": package,
        "key_file": case["key"],
        "plaintext": plaintext,
        "expected_result": result,
        "expected_error_category": category,
        "expected_package_sha256": sha256(package),
        "expected_plaintext_sha256": sha256(plaintext),
    }
    if set_name == "v0":
        # The object's protected name: the plaintext's file name.
        fixture["protected_name"] = Path(plaintext).name
        if not case["allow_legacy_v0"]:
            # A legacy case run without the opt-in: the fixture withholds it.
            fixture["requires_allow_legacy_v0"] = True
    return fixture


def build_sets(cases):
    plaintexts = success_plaintexts(cases)
    keyed = [(case, set_of(case)) for case in cases if case["key"] is not None]

    verified = {}
    for case, set_name in keyed:
        if case["command"] == VERIFY_COMMAND[set_name]:
            verified[(set_name, case["package"], case["key"], case["allow_legacy_v0"])] = case

    sets = {name: [] for name in VERIFY_COMMAND}
    files = {name: set() for name in VERIFY_COMMAND}
    for case, set_name in keyed:
        if case["command"] != VERIFY_COMMAND[set_name]:
            twin = verified.get((set_name, case["package"], case["key"], case["allow_legacy_v0"]))
            if twin is not None:
                # The runner would verify exactly what the twin verifies; the outcomes must
                # agree, or one of the two cases is wrong and the script must not pick one.
                if outcome(twin) != outcome(case):
                    fail(f"{case['id']}: outcome differs from its verification twin {twin['id']}")
                continue
        package = case["package"]
        plaintext = plaintexts.get(package) or DAMAGED_SOURCE_PLAINTEXT.get(package)
        if plaintext is None:
            fail(f"{case['id']}: no plaintext known for {package}")
        sets[set_name].append(fixture_of(case, set_name, plaintext))
        files[set_name].update({package, case["key"], plaintext})

    shipped = {fixture["id"] for fixtures in sets.values() for fixture in fixtures}
    for case, set_name in keyed:
        if case["command"] == VERIFY_COMMAND[set_name] and case["id"] not in shipped:
            fail(f"{case['id']}: a verification case left out of the sets")
    return sets, files


def coverage(sets):
    """Success and failure counts by key type, per set; a missing one stops the script."""
    table = {}
    for set_name, fixtures in sets.items():
        counts = {}
        for fixture in fixtures:
            per_type = counts.setdefault(key_type(fixture["key_file"]), {"success": 0, "failure": 0})
            per_type[fixture["expected_result"]] += 1
        for required in REQUIRED_KEY_TYPES[set_name]:
            for result in ("success", "failure"):
                if counts.get(required, {}).get(result, 0) == 0:
                    fail(f"{set_name}: no {result} fixture for {required} keys")
        table[set_name] = counts
    return table


def write_sets(sets, files, target):
    for set_name, fixtures in sets.items():
        manifest = {"fixture_manifest_version": 1, "vector_version": 1, "fixtures": fixtures}
        if set_name == "export_v1":
            manifest["format_version"] = 1
            manifest["verification_scope"] = "content-and-layout"
        elif set_name == "v0":
            manifest["format_version"] = 0
            manifest["format_id"] = "jorvelfile-vault"
        else:
            manifest["format_version"] = 1
        directory = target / set_name
        if directory.exists():
            shutil.rmtree(directory)
        for relative in sorted(files[set_name]):
            (directory / relative).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(SOURCE / relative, directory / relative)
        (directory / "manifest.json").write_bytes(canonical(manifest))


def tree(directory):
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*") if not p.is_dir())


def differences(built, shipped):
    found = []
    for set_name in VERIFY_COMMAND:
        made, have = built / set_name, shipped / set_name
        made_files = tree(made)
        have_files = tree(have) if have.is_dir() else []
        found += [f"{set_name}/{name}: missing" for name in made_files if name not in have_files]
        found += [f"{set_name}/{name}: not made by this script" for name in have_files
                  if name not in made_files]
        found += [f"{set_name}/{name}: differs" for name in made_files if name in have_files
                  and not filecmp.cmp(made / name, have / name, shallow=False)]
    return found


def main():
    arguments = sys.argv[1:]
    if arguments not in ([], ["--check"]):
        fail("usage: make_test_vectors.py [--check]")
    cases = json.loads((SOURCE / "cases.json").read_text())
    sets, files = build_sets(cases)
    table = coverage(sets)

    if arguments == ["--check"]:
        with tempfile.TemporaryDirectory() as scratch:
            write_sets(sets, files, Path(scratch))
            found = differences(Path(scratch), TARGET)
        if found:
            fail("the shipped sets are not what this script makes; rerun it:\n  " +
                 "\n  ".join(found))
    else:
        write_sets(sets, files, TARGET)

    for set_name, counts in table.items():
        print(f"{set_name}: {len(sets[set_name])} fixtures, {len(files[set_name])} files")
        for name in sorted(counts):
            print(f"  {name}: {counts[name]['success']} success, {counts[name]['failure']} failure")


if __name__ == "__main__":
    main()
