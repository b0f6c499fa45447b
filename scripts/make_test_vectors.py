#!/usr/bin/env python3
# Rebuilds the shipped conformance vector sets (v1, export_v1, v0) from the independent fixtures in
# tests/data/independent, copying their files and writing each manifest. Run: scripts/make_test_vectors.py
"""Every expected outcome and digest comes from the independent fixtures themselves (their
cases.json and their files, hashed here); nothing is taken from a run of this project's verifier.
Any inconsistency between cases.json and the files stops the script."""

import hashlib
import json
import shutil
import sys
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

VERIFY_COMMANDS = {"verify-package", "decrypt"}
EXPORT_COMMANDS = {"verify-export", "decrypt-export"}


def fail(message):
    sys.exit("make_test_vectors: " + message)


def sha256(relative):
    return hashlib.sha256((SOURCE / relative).read_bytes()).hexdigest()


def package_format(relative):
    # Read from the package's own stored manifest entry, not from any verifier.
    with zipfile.ZipFile(SOURCE / relative) as archive:
        return json.loads(archive.read("jfv.json"))["format_version"]


def canonical(value):
    # The compact form the verifier's JSON writer produces: sorted members, no white space.
    # The vector data is ASCII, where both writers agree byte for byte.
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return text.encode("ascii")


def main():
    cases = json.loads((SOURCE / "cases.json").read_text())
    plaintext_by_digest = {sha256(p.relative_to(SOURCE)): str(p.relative_to(SOURCE))
                           for p in sorted((SOURCE / "plaintext").glob("*.bin"))}

    # Intact packages: the plaintext their successful cases decrypt to.
    success_plaintext = {}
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
        known = success_plaintext.setdefault(case["package"], plaintext_by_digest[digest])
        if known != plaintext_by_digest[digest]:
            fail(f"{case['id']}: {case['package']} decrypts to two plaintexts")

    sets = {"v1": [], "v0": [], "export_v1": []}
    files = {name: set() for name in sets}
    for case in cases:
        if case["key"] is None:
            continue  # inspect takes no key; the runner always verifies with one
        command = case["command"]
        if command in EXPORT_COMMANDS:
            set_name = "export_v1"
        elif command in VERIFY_COMMANDS:
            set_name = "v0" if package_format(case["package"]) == 0 else "v1"
        else:
            fail(f"{case['id']}: unknown command {command}")
        if set_name == "export_v1" and case["allow_legacy_v0"]:
            fail(f"{case['id']}: an export case cannot take the legacy opt-in")

        expect = case["expect"]
        package = case["package"]
        plaintext = success_plaintext.get(package) or DAMAGED_SOURCE_PLAINTEXT.get(package)
        if plaintext is None:
            fail(f"{case['id']}: no plaintext known for {package}")
        fixture = {
            "id": case["id"],
            "producer": {"case": case["id"], "description": case["description"],
                         "implementation": "independent", "source": CASES},
            "vector_version": 1,
            "package": package,
            "key_file": case["key"],
            "plaintext": plaintext,
            "expected_result": "success" if expect["ok"] else "failure",
            "expected_error_category": "" if expect["ok"] else expect["category"],
            "expected_package_sha256": sha256(package),
            "expected_plaintext_sha256": sha256(plaintext),
        }
        if set_name == "v0":
            # The object's protected name: the plaintext's file name.
            fixture["protected_name"] = Path(plaintext).name
            if not case["allow_legacy_v0"]:
                # A legacy case run without the opt-in: the fixture withholds it.
                fixture["requires_allow_legacy_v0"] = True
        elif case["allow_legacy_v0"]:
            fail(f"{case['id']}: a format 1 case with the legacy opt-in")
        sets[set_name].append(fixture)
        files[set_name].update({package, case["key"], plaintext})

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
        directory = TARGET / set_name
        if directory.exists():
            shutil.rmtree(directory)
        for relative in sorted(files[set_name]):
            (directory / relative).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(SOURCE / relative, directory / relative)
        (directory / "manifest.json").write_bytes(canonical(manifest))
        print(f"{set_name}: {len(fixtures)} fixtures, {len(files[set_name])} files")


if __name__ == "__main__":
    main()
