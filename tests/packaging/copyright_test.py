#!/usr/bin/env python3
# Checks debian/copyright against the files git tracks: run by CTest as copyright_test.py <source dir>.
"""The file is read as the machine-readable copyright format reads it: a header paragraph, then
paragraphs with Files (space-separated patterns, "*" any run of characters including "/", "?" one
character, the last matching paragraph deciding a file) or standalone License paragraphs.

Fails when a Files paragraph lacks Copyright or License, when a Files paragraph names a licence
without its text and no standalone License paragraph gives that text (the text in another Files
paragraph is for that paragraph only), when a pattern matches no tracked file (a stale stanza), when a tracked file
matches no pattern, or when a file of test data (tests/data/, share/) is decided by the catch-all
"Files: *", which claims it as the project's own: each set of data names its origin in a stanza
of its own. Outside a git checkout (the package build) there is no list of files: exit 77, skip."""

import re
import subprocess
import sys
from pathlib import Path

SKIP = 77
DATA_PREFIXES = ("tests/data/", "share/")


def paragraphs(text):
    """Yields each paragraph as a dict of field name (lower case) to its lines."""
    fields, name = {}, None
    for line in text.splitlines() + [""]:
        if not line.strip():
            if fields:
                yield fields
            fields, name = {}, None
        elif line[0] in " \t":
            if name is None:
                raise ValueError(f"continuation line before any field: {line!r}")
            fields[name].append(line.strip())
        else:
            key, sep, value = line.partition(":")
            if not sep:
                raise ValueError(f"not a field: {line!r}")
            name = key.strip().lower()
            fields[name] = [value.strip()]


def pattern_regex(pattern):
    out = []
    chars = iter(pattern)
    for c in chars:
        if c == "*":
            out.append(".*")
        elif c == "?":
            out.append(".")
        elif c == "\\":
            out.append(re.escape(next(chars, "\\")))
        else:
            out.append(re.escape(c))
    return re.compile("".join(out) + r"\Z")


def main():
    source = Path(sys.argv[1])
    try:
        top = subprocess.run(["git", "-C", str(source), "rev-parse", "--show-toplevel"],
                             capture_output=True, text=True)
        listing = subprocess.run(["git", "-C", str(source), "ls-files", "-z"], capture_output=True)
    except FileNotFoundError:
        top = listing = None
    # A source copy inside some other repository is not a checkout of this one.
    if (top is None or top.returncode != 0 or listing.returncode != 0
            or Path(top.stdout.strip()).resolve() != source.resolve()):
        print("not a git checkout of this source: no list of its files")
        return SKIP
    files = [name for name in listing.stdout.decode().split("\0") if name]

    problems = []
    paras = list(paragraphs((source / "debian" / "copyright").read_text()))
    if not paras or "format" not in paras[0]:
        problems.append("the first paragraph is not the header (no Format field)")
    standalone, stanzas, named = set(), [], []
    for para in paras[1:]:
        if "license" not in para:
            problems.append(f"a paragraph without License: {para}")
            continue
        short, *text = para["license"]
        if "files" in para:
            patterns = " ".join(para["files"]).split()
            if not any(para.get("copyright", [])):
                problems.append(f"Files: {' '.join(patterns)}: no Copyright")
            stanzas.append((patterns, short))
            if not any(text):
                named.append((patterns, short))
        elif any(text):
            standalone.add(short)
        else:
            problems.append(f"standalone License: {short}: no text")
    for patterns, short in named:
        if short not in standalone:
            problems.append(f"Files: {' '.join(patterns)}: licence {short!r} has no standalone License paragraph")

    matched = set()
    decided = {}
    for index, (patterns, _) in enumerate(stanzas):
        for pattern in patterns:
            regex = pattern_regex(pattern)
            hits = [name for name in files if regex.match(name)]
            if not hits:
                problems.append(f"pattern {pattern!r} matches no tracked file")
            for name in hits:
                matched.add(name)
                decided[name] = (index, pattern)
    for name in files:
        if name not in matched:
            problems.append(f"{name}: matched by no Files pattern")
        elif name.startswith(DATA_PREFIXES) and decided[name][1] == "*":
            problems.append(f"{name}: test data left to 'Files: *'; give its origin a stanza")

    for problem in problems:
        print(problem)
    print(f"{len(files)} files, {len(stanzas)} Files stanzas, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
