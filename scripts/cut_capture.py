#!/usr/bin/env python3
# Cuts a capture from a package: its capture manifest and, when a directory is given, one file per
# chunk. Run: scripts/cut_capture.py PACKAGE MANIFEST [CHUNKS_DIR]
import base64
import pathlib
import sys
import zipfile


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: cut_capture.py PACKAGE MANIFEST [CHUNKS_DIR]")
    package, manifest = sys.argv[1], sys.argv[2]
    with zipfile.ZipFile(package) as archive:
        entry = archive.read
        if len(sys.argv) == 4:
            for name in archive.namelist():
                if name.startswith("chunks/"):
                    pathlib.Path(sys.argv[3], name[len("chunks/"):]).write_bytes(entry(name))
        # The fixed entries base64url-encoded around the package's own jfv.json.
        text = ('{"capture_format":"jorvelfile-verification-capture","capture_version":1,"manifest":'
                + entry("jfv.json").decode()
                + ',"manifest_tag":"%s","metadata_ciphertext":"%s","metadata_tag":"%s",'
                  '"wrapped_file_key_ciphertext":"%s","wrapped_file_key_tag":"%s"}'
                % tuple(b64(entry(name)) for name in ("manifest/tag.bin", "metadata/ciphertext.bin",
                        "metadata/tag.bin", "wrapped-file-key/ciphertext.bin", "wrapped-file-key/tag.bin")))
    pathlib.Path(manifest).write_text(text)


main()
