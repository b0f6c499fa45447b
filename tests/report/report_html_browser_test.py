#!/usr/bin/env python3
# Renders an HTML report whose message is hostile markup in headless Chromium and checks the DOM the
# browser built. Run: report_html_browser_test.py CLI   (or CLI --screenshot OUT.png for the sample picture)
import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile

HOSTILE = ("<script>document.title='pwned'</script><img src=x onerror=document.title='img'>"
           "</td></tr><tr><td>forged & \"q\" 'a'\r\nsecond line")
HEADERS = ["ID", "Component", "Outcome", "Error category", "Message", "Interoperability"]
# The limit on each child, as on every wait of the tests (tests/support/deadline.h): it ends
# a hang, it does not measure speed.
WAIT_LIMIT = 300


class Dom(html.parser.HTMLParser):
    """The parts of the page the checks look at: the title, every start tag, and the text of each
    table cell by section and row."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.title = None
        self.rows = {"thead": [], "tbody": []}
        self.section = None
        self.cell = None
        self.in_title = False

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "title":
            self.in_title = True
            self.title = ""
        elif tag in ("thead", "tbody"):
            self.section = tag
        elif tag == "tr" and self.section:
            self.rows[self.section].append([])
        elif tag in ("td", "th") and self.section and self.rows[self.section]:
            self.cell = []

    def handle_endtag(self, tag):
        if tag == "title":
            self.in_title = False
        elif tag in ("thead", "tbody"):
            self.section = None
        elif tag in ("td", "th") and self.cell is not None:
            self.rows[self.section][-1].append("".join(self.cell))
            self.cell = None

    def handle_data(self, data):
        if self.in_title:
            self.title += data
        if self.cell is not None:
            self.cell.append(data)


def browser():
    found = shutil.which("chromium")
    if not found:
        sys.exit("FAIL: chromium is not installed (scripts/install_deps.sh test installs it)")
    return found


def run_browser(scratch, page, *mode):
    """Chromium with its profile, HOME and TMPDIR inside the scratch directory, under a timeout."""
    for name in ("home", "tmp", "profile"):
        os.makedirs(os.path.join(scratch, name), exist_ok=True)
    env = dict(os.environ, HOME=os.path.join(scratch, "home"), TMPDIR=os.path.join(scratch, "tmp"))
    command = [browser(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + os.path.join(scratch, "profile"), *mode, "file://" + page]
    return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=WAIT_LIMIT, check=False)


def create_report(cli, scratch, results):
    path = os.path.join(scratch, "results.json")
    with open(path, "w", encoding="utf-8") as out:
        json.dump(results, out)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("JF_VERIFICATION_") and k != "SOURCE_DATE_EPOCH"}
    env["SOURCE_DATE_EPOCH"] = "1767225600"
    report = os.path.join(scratch, "out", "report.json")
    os.makedirs(os.path.dirname(report))
    run = subprocess.run([cli, "create-report", "--results", path, "--output", report], env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT_LIMIT, check=False)
    if run.returncode != 0 or run.stdout != b"create-report: ok\n":
        sys.exit("FAIL: create-report exited %d: %r" % (run.returncode, run.stderr))
    return os.path.join(scratch, "out", "report.html")


def check_hostile_message(cli, scratch):
    page = create_report(cli, scratch, {"schema_version": 1, "results": [
        {"id": "markup-1", "component": "report", "outcome": "fail", "error_category": "report_invalid",
         "message": HOSTILE}]})
    run = run_browser(scratch, page, "--dump-dom")
    if run.returncode != 0:
        sys.exit("FAIL: chromium exited %d: %s" % (run.returncode, run.stderr.decode(errors="replace")[-2000:]))
    dom = Dom()
    dom.feed(run.stdout.decode("utf-8"))
    dom.close()

    passed, failures = [], []

    def check(condition, what):
        print(("ok   " if condition else "FAIL ") + what)
        (passed if condition else failures).append(what)

    # Positive checks throughout, so an empty or truncated dump fails.
    check(dom.title == "JorvelFile verification report", "title untouched by script: %r" % dom.title)
    for tag in ("script", "img", "link"):
        check(tag not in dom.tags, "no %s element" % tag)
    check(dom.tags.count("table") == 1, "one table")
    check(dom.rows["thead"] == [HEADERS], "one header row of six cells: %r" % dom.rows["thead"])
    body = dom.rows["tbody"]
    check(len(body) == 1 and len(body[0]) == 6, "one body row of six cells: %r" % body)
    if len(body) == 1 and len(body[0]) == 6:
        row = body[0]
        check(row[:4] == ["markup-1", "report", "fail", "report_invalid"], "first four cells: %r" % row[:4])
        check(row[4] == HOSTILE.replace("\r\n", "\n"), "message cell is the input as text: %r" % row[4])
        check(row[5] == "", "empty interoperability cell")
    print("%d passed, %d failed" % (len(passed), len(failures)))
    if failures:
        sys.exit(1)


def screenshot(cli, scratch, out):
    digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
    interop = {"source_client": "desktop", "source_version": "2.4.0", "source_build_id": "d-1187",
               "destination_client": "web", "destination_version": "1.9.2", "destination_build_id": "w-402",
               "format_version": 1, "vector_version": 1, "vector_id": "v1-three-chunks",
               "original_sha256": digest, "decrypted_sha256": digest}
    page = create_report(cli, scratch, {"schema_version": 1, "results": [
        {"id": "package-v1-small", "component": "package", "outcome": "pass", "duration_ms": 41},
        {"id": "cli-decrypt-root", "component": "cli", "outcome": "pass", "plaintext_sha256": digest},
        dict({"id": "interop-desktop-web", "component": "desktop", "outcome": "pass"}, **interop),
        {"id": "tamper-chunk-flip", "component": "tamper", "outcome": "fail",
         "error_category": "authentication_failed", "message": "chunk 2 accepted after one flipped bit"},
        {"id": "legacy-v0-intake", "component": "legacy", "outcome": "skip",
         "message": "legacy format 0 not enabled on this runner"}]})
    run = run_browser(scratch, page, "--hide-scrollbars", "--window-size=1280,640",
                      "--screenshot=" + os.path.abspath(out))
    if run.returncode != 0 or not os.path.isfile(out):
        sys.exit("FAIL: chromium screenshot failed: %s" % run.stderr.decode(errors="replace")[-2000:])
    print("wrote " + out)


def main():
    if len(sys.argv) not in (2, 4) or (len(sys.argv) == 4 and sys.argv[2] != "--screenshot"):
        sys.exit("usage: report_html_browser_test.py CLI [--screenshot OUT.png]")
    scratch = tempfile.mkdtemp(prefix="jfv-browser-")
    try:
        if len(sys.argv) == 4:
            screenshot(sys.argv[1], scratch, sys.argv[3])
        else:
            check_hostile_message(sys.argv[1], scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
