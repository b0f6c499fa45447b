// run-test-vectors through the built executable, against vector sets that each
// row builds from the independent fixtures: which run-level error wins, path
// confinement (also against a link swapped in after the check), the owner-only
// key copy, the match rule, exact text and JSON results, and an empty TMPDIR
// after every run, including runs that end early.
#include "cli_case.h"
#include "cli_harness.h"
#include "sanitizer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

namespace {

// Digests of the independent fixture files, as that implementation's cases
// record them.
const QString k_direct_package = QStringLiteral("b49a532d1be24b73bff75b21d3f2a7c4a5aa6ec51bd9a86516ab9bcb0affe8be");
// Expected plaintext digest shared by every fixture that uses the direct package, the wrong-key
// and export-key fixtures included. The package and plaintext digests below come in pairs, one
// pair for the legacy package and one for the root package.
const QString k_three_chunks = QStringLiteral("3758aea20a95745ab579fcc7fb1e058db29492841eef25b261a12d5fefb4aa7c");
const QString k_legacy_package = QStringLiteral("30c890740436d8d582f45a63067d8e3c5172501da2820cf5df7b8f938faf7fbd");
const QString k_legacy_plaintext = QStringLiteral("a7f66bf84e01c530ea4359fc2951794c7d7a046c3947e900cba4917468105047");
const QString k_root_package = QStringLiteral("ae2c51473dc4d401df3a1358415392514a6f02956ba45cd000c56683f654c8e9");
const QString k_root_plaintext = QStringLiteral("50bba5259f7673823f4a763279a48cec3bfa011ac4bca3f3934c80666d9cf54f");
// SHA-256 of the empty string.
const QString k_empty = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// The whole standard output of a text-mode run in which every fixture matched. Rows compare output
// byte for byte, so the trailing line feed is part of what is checked.
const QByteArray k_ok = "run-test-vectors: ok\n";
// The text-mode standard output of a run in which at least one fixture did not match. Every row
// that expects it also expects status 6 and an empty standard error.
const QByteArray k_mismatch = "run-test-vectors: mismatch\n";

// QJsonObject keeps its members sorted by name, and the compact form has no whitespace and no
// trailing line feed. These bytes are therefore the canonical form the runner demands. Rows that
// need a noncanonical manifest write their bytes by hand instead of calling this.
QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// An empty category makes a success fixture, and the category member is then written as an empty
// string rather than left out. For example, category "" gives expected_result "success" and
// expected_error_category "", while "authentication_failed" gives "failure" with that category.
QJsonObject fixture(const QString& id, const QString& package, const QString& key, const QString& plaintext,
                    const QString& category, const QString& package_sha256, const QString& plaintext_sha256) {
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("producer"), QStringLiteral("cli_vectors_test")},
        {QStringLiteral("vector_version"), 1},
        {QStringLiteral("expected_result"), category.isEmpty() ? QStringLiteral("success") : QStringLiteral("failure")},
        {QStringLiteral("expected_error_category"), category},
        {QStringLiteral("expected_package_sha256"), package_sha256},
        {QStringLiteral("expected_plaintext_sha256"), plaintext_sha256},
        {QStringLiteral("package"), package},
        {QStringLiteral("key_file"), key},
        {QStringLiteral("plaintext"), plaintext},
    };
}

// The direct three-chunk package with its key and plaintext: a success.
QJsonObject direct(const QString& id = QStringLiteral("direct")) {
    // The default id is "direct". Other ids let the interruption test build 2000 fixtures without
    // repeating one, because a repeated id ends the run with "fields are invalid".
    return fixture(id, QStringLiteral("packages/direct-three-chunks.jfv"), QStringLiteral("keys/direct.json"),
                   QStringLiteral("plaintext/three-chunks.bin"), {}, k_direct_package, k_three_chunks);
}

// Takes the object by value, so the caller's copy is left alone. insert replaces a member that
// already exists, which is how rows override one field of a ready-made fixture or manifest.
QJsonObject with(QJsonObject object, const QString& name, const QJsonValue& value) {
    object.insert(name, value);
    return object;
}

// format_id is added only for format 0. A manifest built for format 1 and then patched to
// format_version 0 with with() therefore lacks format_id, which is exactly the shape the "format 0
// without format_id" row needs.
QJsonObject manifest(const QJsonArray& fixtures, int format_version = 1) {
    QJsonObject object{{QStringLiteral("fixture_manifest_version"), 1},
                       {QStringLiteral("format_version"), format_version},
                       {QStringLiteral("vector_version"), 1},
                       {QStringLiteral("fixtures"), fixtures}};
    // Only the legacy format carries format_id. A format-1 manifest that carried it would hold an
    // extra member.
    if (format_version == 0) {
        object.insert(QStringLiteral("format_id"), QStringLiteral("jorvelfile-vault"));
    }
    return object;
}

// A format-1 manifest with the export scope member. The runner accepts this member only together
// with --export, and in export mode it also requires it.
QJsonObject export_manifest(const QJsonArray& fixtures) {
    return with(manifest(fixtures), QStringLiteral("verification_scope"), QStringLiteral("content-and-layout"));
}

// A vector set directory under the test's work directory, holding copies of
// the independent fixture files it needs, in their checkout mode (0644).
class VectorSet {
public:
    // The set lives in the guard's work directory, not in its TMPDIR. This keeps it apart from the
    // TMPDIR the runs must leave empty. All nine fixture files are copied in the constructor, so
    // every row starts from the same complete set and changes only what it needs.
    explicit VectorSet(const jfv_test::TempDirGuard& guard) : root_(guard.work_path(QStringLiteral("set"))) {
        for (const char* relative :
             {"packages/direct-three-chunks.jfv", "packages/legacy-v0-direct.jfv", "packages/root-three-chunks.jfv",
              "keys/direct.json", "keys/direct-wrong.json", "keys/export-root.json", "plaintext/three-chunks.bin",
              "plaintext/legacy-v0.bin", "plaintext/root-three-chunks.bin"}) {
            // Goes through write(), so each file's parent directories are created and the file
            // gets the default mode 0644.
            copy(QString::fromLatin1(relative));
        }
    }

    const QString& root() const { return root_; }
    // Joins with a single slash and does not resolve anything. A relative path holding "..", a
    // link or a missing segment reaches the runner exactly as written.
    QString path(const QString& relative) const { return root_ + QLatin1Char('/') + relative; }
    // The manifest always sits at the set's root. Its directory is the root against which the
    // fixtures' artifact paths must stay confined.
    QString manifest_path() const { return path(QStringLiteral("manifest.json")); }

    void write(const QString& relative, const QByteArray& bytes, int mode = 0644) const {
        // Parent directories are made first, so a row can write into a directory the constructor
        // did not create.
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        // The mode is passed straight through. Rows use 0600 for an owner-only key and 0 for an
        // unreadable plaintext.
        jfv_test::write_file(path(relative), bytes, mode);
    }
    void write_manifest(const QJsonObject& object) const { write(QStringLiteral("manifest.json"), compact(object)); }
    void copy(const QString& relative) const {
        write(relative, jfv_test::read_file(jfv_test::data_path(QStringLiteral("independent/") + relative)));
    }
    void link(const QString& target, const QString& relative) const {
        // An ASSERT inside this helper returns only from the helper. A failed link records a fatal
        // failure, but the row's arrangement still goes on and the run still happens.
        ASSERT_TRUE(QFile::link(target, path(relative))) << relative.toStdString();
    }

private:
    // Absolute path of the set's directory. Everything else the set writes or links lies under it.
    QString root_;
};

QStringList vectors(const VectorSet& set) {
    // Only the base command and the manifest path. Rows append run-level flags such as --json,
    // --export or --allow-legacy-v0 after it.
    return {QStringLiteral("run-test-vectors"), QStringLiteral("--vectors"), set.manifest_path()};
}

// Each case builds its set and returns the arguments after the program name.
using Case = jfv_test::ArrangedCase<VectorSet>;

void run_rows(const std::vector<Case>& rows) {
    // Each row gets a fresh guard and a fresh set. No file, link or workspace left by one row can
    // affect the next.
    for (const Case& row : rows) {
        SCOPED_TRACE(row.name);
        jfv_test::TempDirGuard guard;
        const VectorSet set(guard);
        // The row's arrangement runs against this row's set, writing its manifest or links. It
        // returns the case with the expected status and output.
        jfv_test::CliCase arranged = row.in(set);
        // Overwrites whatever file expectations the row gave. Every run must leave the guard's
        // TMPDIR empty, whether it ended normally or early.
        arranged.files = {{guard.tmp(), {}}};
        jfv_test::run_case(arranged);
    }
}

// A manifest with the given fixtures; the run-level flags after it.
std::function<QStringList(const VectorSet&)> running(const QJsonObject& object, const QStringList& flags = {}) {
    // The manifest and flags are captured by value, so the arrangement outlives the caller's
    // temporaries. The manifest is written only when the row runs, into that row's own set.
    return [object, flags](const VectorSet& set) {
        set.write_manifest(object);
        return vectors(set) + flags;
    };
}

// ---- Errors that end the run, and which one wins ------------------------------

TEST(CliVectors, RunLevelErrorsInTheirOrder) {
    // A valid one-fixture manifest in canonical bytes. The link and trailing line feed rows reuse
    // it, so each of them differs from an accepted manifest in just one way.
    const QByteArray canonical = compact(manifest({direct()}));
    // The order of the rows traces the order of the checks. For example, the first row names a
    // manifest in a directory that does not exist, yet it gets status 2 for the export and legacy
    // conflict, so that conflict is checked before any file is opened. Status 2 marks flag
    // conflicts, 3 the missing legacy opt-in, and 6 a bad manifest.
    const std::vector<Case> rows = {
        {"export with legacy and a missing path: nothing is read",
         [](const VectorSet& set) {
             return QStringList{QStringLiteral("run-test-vectors"), QStringLiteral("--export"),
                                QStringLiteral("--allow-legacy-v0"), QStringLiteral("--vectors"),
                                set.path(QStringLiteral("missing/manifest.json"))};
         },
         2, "", "Export vectors cannot enable legacy V0.\n"},
        {"empty --vectors value",
         [](const VectorSet&) {
             // An empty path is refused at the same step as a link: the message is the
             // regular-file one, not the read one.
             return QStringList{QStringLiteral("run-test-vectors"), QStringLiteral("--vectors"), QString()};
         },
         6, "", "Vector manifest must be a regular file.\n"},
        {"manifest reached through a symbolic link",
         [canonical](const VectorSet& set) {
             set.write(QStringLiteral("real.json"), canonical);
             // The link's target holds canonical bytes. The refusal therefore comes from the
             // manifest being a link, not from its content.
             set.link(set.path(QStringLiteral("real.json")), QStringLiteral("manifest.json"));
             return vectors(set);
         },
         6, "", "Vector manifest must be a regular file.\n"},
        {"empty manifest",
         [](const VectorSet& set) {
             // An existing regular file that is empty gets the read message rather than the
             // canonical one. This marks a separate step between the file check and parsing.
             set.write(QStringLiteral("manifest.json"), "");
             return vectors(set);
         },
         6, "", "Vector manifest cannot be read.\n"},
        {"canonical but for a trailing line feed",
         [canonical](const VectorSet& set) {
             // One extra line feed after otherwise canonical bytes is refused. The manifest must
             // equal its compact form exactly.
             set.write(QStringLiteral("manifest.json"), canonical + '\n');
             return vectors(set);
         },
         6, "", "Vector manifest is invalid or noncanonical.\n"},
        {"members out of name order",
         [](const VectorSet& set) {
             // Written by hand because compact() would sort the members. The content is valid;
             // only the member order is wrong.
             set.write(QStringLiteral("manifest.json"), "{\"vector_version\":1,\"format_version\":1,\"fixtures\":[" +
                                                            compact(direct()) + "],\"fixture_manifest_version\":1}");
             return vectors(set);
         },
         6, "", "Vector manifest is invalid or noncanonical.\n"},
        {"a JSON array",
         [](const VectorSet& set) {
             // Valid JSON that is not an object fails at the same step as noncanonical bytes.
             set.write(QStringLiteral("manifest.json"), "[]");
             return vectors(set);
         },
         6, "", "Vector manifest is invalid or noncanonical.\n"},
        {"verification_scope without --export wins over wrong members and values",
         running(QJsonObject{{QStringLiteral("verification_scope"), QStringLiteral("other")},
                             {QStringLiteral("format_version"), 7},
                             {QStringLiteral("extra"), true}}),
         2, "", "Export vectors require --export.\n"},
        {"an extra member", running(with(manifest({direct()}), QStringLiteral("extra"), 1)), 6, "",
         "Vector manifest fields are invalid.\n"},
        {"format 0 without format_id",
         running(with(manifest({direct()}), QStringLiteral("format_version"), 0),
                 {QStringLiteral("--allow-legacy-v0")}),
         6, "", "Vector manifest fields are invalid.\n"},
        {"format 0 without the opt-in: checked after the fields", running(manifest({direct()}, 0)), 3, "",
         "Legacy V0 vectors require --allow-legacy-v0.\n"},
        {"format 0 with wrong fields and without the opt-in",
         running(with(manifest({direct()}, 0), QStringLiteral("vector_version"), 2)), 6, "",
         "Vector manifest fields are invalid.\n"},
        {"export manifest of format 0",
         running(with(with(export_manifest({direct()}), QStringLiteral("format_version"), 0),
                      QStringLiteral("format_id"), QStringLiteral("jorvelfile-vault")),
                 {QStringLiteral("--export")}),
         6, "", "Vector manifest fields are invalid.\n"},
        {"export manifest without --export's scope member", running(manifest({direct()}), {QStringLiteral("--export")}),
         6, "", "Vector manifest fields are invalid.\n"},
        {"no fixtures", running(manifest({})), 6, "", "Vector manifest has no fixtures.\n"},
        {"a fixture that is not an object", running(manifest({direct(), 1})), 6, "", "Vector fixture is invalid.\n"},
    };
    // Every row gets its own guard and set. A row's failure is reported under its name through the
    // trace.
    run_rows(rows);
}

// Any bad fixture field ends the whole run with status 6, an empty standard output and one line on
// standard error. This holds even after an earlier fixture has already run, as the duplicate id
// row shows.
TEST(CliVectors, FixtureFieldsEndTheRun) {
    const QByteArray invalid = "Vector fixture fields are invalid.\n";
    const QString named = QStringLiteral("protected_name");
    const QString legacy = QStringLiteral("requires_allow_legacy_v0");
    const QString legacy_opt_in = QStringLiteral("--allow-legacy-v0");
    // The limit on protected_name is counted in UTF-16 units, not code points. In the accepted
    // row, 512 'n' plus 256 surrogate pairs makes 512 + 512 = 1024 units, but only 768 code
    // points. 1025 plain units is one unit too many.
    const std::vector<Case> rows = {
        {"the same id twice, after a first fixture ran", running(manifest({direct(), direct()})), 6, "", invalid},
        {"an unknown member", running(manifest({with(direct(), QStringLiteral("note"), 1)})), 6, "", invalid},
        {"an empty id", running(manifest({direct(QString())})), 6, "", invalid},
        {"vector_version 2", running(manifest({with(direct(), QStringLiteral("vector_version"), 2)})), 6, "", invalid},
        {"success with a category",
         running(manifest({with(direct(), QStringLiteral("expected_error_category"), QStringLiteral("io_failed"))})), 6,
         "", invalid},
        {"failure with an unknown category",
         running(manifest({with(with(direct(), QStringLiteral("expected_result"), QStringLiteral("failure")),
                                QStringLiteral("expected_error_category"), QStringLiteral("no_such_category"))})),
         6, "", invalid},
        {"an upper-case digest",
         running(manifest({with(direct(), QStringLiteral("expected_package_sha256"), k_direct_package.toUpper())})), 6,
         "", invalid},
        {"a '..' segment",
         running(manifest(
             {with(direct(), QStringLiteral("plaintext"), QStringLiteral("plaintext/../plaintext/three-chunks.bin"))})),
         6, "", invalid},
        {"an absolute path",
         running(manifest({with(direct(), QStringLiteral("package"), QStringLiteral("/etc/passwd"))})), 6, "", invalid},
        {"two slashes in a row",
         running(manifest({with(direct(), QStringLiteral("key_file"), QStringLiteral("keys//direct.json"))})), 6, "",
         invalid},
        {"requires_allow_legacy_v0 in a format 1 manifest",
         running(manifest({with(with(direct(), named, QStringLiteral("n")), legacy, true)})), 6, "", invalid},
        {"requires_allow_legacy_v0 false",
         running(manifest({with(with(direct(), named, QStringLiteral("n")), legacy, false)}, 0), {legacy_opt_in}), 6,
         "", invalid},
        {"requires_allow_legacy_v0 without protected_name",
         running(manifest({with(direct(), legacy, true)}, 0), {legacy_opt_in}), 6, "", invalid},
        {"protected_name of 1025 UTF-16 units", running(manifest({with(direct(), named, QString(1025, QChar(u'n')))})),
         6, "", invalid},
        {"protected_name holding U+0000", running(manifest({with(direct(), named, QStringLiteral("a\u0000b"))})), 6, "",
         invalid},
        {"protected_name empty", running(manifest({with(direct(), named, QString())})), 6, "", invalid},
        {"protected_name a number", running(manifest({with(direct(), named, 7)})), 6, "", invalid},
        // Accepted shapes, for contrast.
        {"protected_name of 1024 UTF-16 units, half of them in surrogate pairs",
         running(manifest(
             {with(direct(), named, QString(512, QChar(u'n')) + QString::fromUcs4(U"\U0001F512", 1).repeated(256))})),
         0, k_ok, ""},
        {"success with a null category",
         running(manifest({with(direct(), QStringLiteral("expected_error_category"), QJsonValue())})), 0, k_ok, ""},
    };
    // Each row runs in its own set, so a refused fixture never reaches the next row.
    run_rows(rows);
}

TEST(CliVectors, PathsStayInsideTheManifestDirectory) {
    // Also the message for a missing directory segment and for a file standing where a directory
    // should be. Any failure to walk an intermediate segment of the path is reported as a link.
    const QByteArray symlink = "Vector artifact path contains a symlink.\n";
    // Reported when the last segment is missing or is not a regular file. For example,
    // "plaintext/missing.bin" and the directory "packages" both get this message.
    const QByteArray outside = "Vector artifact is outside its manifest root.\n";
    // Builds an arrangement that first runs make, to place links, and then writes a one-fixture
    // manifest with member set to value. The links therefore exist before the runner starts.
    const auto linked = [](const QString& member, const QString& value,
                           const std::function<void(const VectorSet&)>& make) {
        // Captures by value, because the returned arrangement is called later, when run_rows
        // reaches the row.
        return [member, value, make](const VectorSet& set) {
            make(set);
            set.write_manifest(manifest({with(direct(), member, value)}));
            return vectors(set);
        };
    };
    const std::vector<Case> rows = {
        {"a symbolic link to a directory inside the root",
         linked(QStringLiteral("package"), QStringLiteral("linked/direct-three-chunks.jfv"),
                [](const VectorSet& set) { set.link(set.path(QStringLiteral("packages")), QStringLiteral("linked")); }),
         6, "", symlink},
        {"a key file that is a symbolic link",
         linked(QStringLiteral("key_file"), QStringLiteral("keys/link.json"),
                [](const VectorSet& set) {
                    // A link inside the root that points to a real key inside the root is still
                    // refused. No artifact path may pass through any link at all.
                    set.link(set.path(QStringLiteral("keys/direct.json")), QStringLiteral("keys/link.json"));
                }),
         6, "", symlink},
        {"a missing directory segment",
         linked(QStringLiteral("plaintext"), QStringLiteral("nowhere/three-chunks.bin"), [](const VectorSet&) {}), 6,
         "", symlink},
        {"a file where a directory should be",
         linked(QStringLiteral("plaintext"), QStringLiteral("plaintext/three-chunks.bin/x"), [](const VectorSet&) {}),
         6, "", symlink},
        {"a missing plaintext file",
         linked(QStringLiteral("plaintext"), QStringLiteral("plaintext/missing.bin"), [](const VectorSet&) {}), 6, "",
         outside},
        {"a directory as the package",
         linked(QStringLiteral("package"), QStringLiteral("packages"), [](const VectorSet&) {}), 6, "", outside},
        {"a manifest in a directory reached through a link: the root itself",
         [](const VectorSet& set) {
             // The manifest itself is valid. Only the path used to reach it differs.
             set.write_manifest(manifest({direct()}));
             // A sibling of the set directory that is a link to the set. The manifest is then a
             // regular file, but its directory is reached through a link.
             const QString alias = set.root() + QStringLiteral("-alias");
             // EXPECT rather than ASSERT because this lambda returns a QStringList, and ASSERT can
             // only be used where a function returns void.
             EXPECT_TRUE(QFile::link(set.root(), alias));
             return QStringList{QStringLiteral("run-test-vectors"), QStringLiteral("--vectors"),
                                alias + QStringLiteral("/manifest.json")};
         },
         6, "", "Vector root is invalid.\n"},
    };
    run_rows(rows);
}

// ---- Fixture outcomes ---------------------------------------------------------

TEST(CliVectors, KeyFileOutcomes) {
    // Writes the key bytes with the given mode and one fixture that expects the given category,
    // always in JSON mode. Each row then compares the whole output, not only the status.
    const auto keyed = [](const QByteArray& key, int mode, const QString& category) {
        return [key, mode, category](const VectorSet& set) {
            set.write(QStringLiteral("keys/k.json"), key, mode);
            QJsonObject f = fixture(QStringLiteral("k"), QStringLiteral("packages/direct-three-chunks.jfv"),
                                    QStringLiteral("keys/k.json"), QStringLiteral("plaintext/three-chunks.bin"),
                                    category, k_direct_package, k_three_chunks);
            set.write_manifest(manifest({f}));
            return vectors(set) + QStringList{QStringLiteral("--json")};
        };
    };
    // The real key bytes from the data directory, so the 0644 row differs from a passing run only
    // in the key file's mode.
    const QByteArray direct_key =
        jfv_test::read_file(jfv_test::data_path(QStringLiteral("independent/keys/direct.json")));
    // In every row the fixture matches what it expects and the run's ok is true with status 0. The
    // error_category member appears in the fixture's result only for a failure.
    const auto result = [](const QString& category) {
        QJsonObject r{{QStringLiteral("id"), QStringLiteral("k")},
                      {QStringLiteral("matched_expected"), true},
                      {QStringLiteral("package_sha256"), k_direct_package},
                      {QStringLiteral("plaintext_sha256"), k_three_chunks}};
        if (!category.isEmpty()) {
            r.insert(QStringLiteral("error_category"), category);
        }
        // The members are listed in name order here, but compact() sorts them anyway. tool_version
        // comes from the build, so the expected bytes follow the tool being tested.
        return compact(QJsonObject{{QStringLiteral("command"), QStringLiteral("run-test-vectors")},
                                   {QStringLiteral("format_version"), 1},
                                   {QStringLiteral("ok"), true},
                                   {QStringLiteral("results"), QJsonArray{r}},
                                   {QStringLiteral("schema_version"), 1},
                                   {QStringLiteral("tool_version"), QStringLiteral(JFV_TOOL_VERSION)},
                                   {QStringLiteral("total"), 1},
                                   {QStringLiteral("vector_version"), 1}}) +
               '\n';
    };
    // Two limits meet in these rows. The key copy takes files up to 1048576 bytes, while the key
    // loader accepts only up to 65536. So 65537 and 1048576 bytes are copied and then refused as
    // invalid_invocation. 1048577 bytes is never copied and ends as vector_mismatch, as does an
    // empty key.
    const std::vector<Case> rows = {
        {"mode 0644 passes: the loader sees the owner-only copy", keyed(direct_key, 0644, {}), 0, result({}), ""},
        {"an empty key file", keyed("", 0600, QStringLiteral("vector_mismatch")), 0,
         result(QStringLiteral("vector_mismatch")), ""},
        {"above the loader's 65536 bytes but within 1048576: copied, then refused by the loader",
         keyed(QByteArray(65537, ' '), 0600, QStringLiteral("invalid_invocation")), 0,
         result(QStringLiteral("invalid_invocation")), ""},
        {"exactly 1048576 bytes: still copied",
         keyed(QByteArray(1048576, ' '), 0600, QStringLiteral("invalid_invocation")), 0,
         result(QStringLiteral("invalid_invocation")), ""},
        {"above 1048576 bytes: never copied", keyed(QByteArray(1048577, ' '), 0600, QStringLiteral("vector_mismatch")),
         0, result(QStringLiteral("vector_mismatch")), ""},
    };
    // Each row gets a fresh set, so the key file of one size never stays around for the next.
    run_rows(rows);
}

TEST(CliVectors, MatchRule) {
    const QString legacy = QStringLiteral("requires_allow_legacy_v0");
    const QString named = QStringLiteral("protected_name");
    // A legacy format-0 fixture that succeeds. It carries protected_name, which format-0 fixtures
    // need when they set requires_allow_legacy_v0.
    const QJsonObject legacy_success =
        with(fixture(QStringLiteral("legacy"), QStringLiteral("packages/legacy-v0-direct.jfv"),
                     QStringLiteral("keys/direct.json"), QStringLiteral("plaintext/legacy-v0.bin"), {},
                     k_legacy_package, k_legacy_plaintext),
             named, QStringLiteral("legacy-v0.bin"));
    // Same package and key, but this fixture withholds the run's opt-in. It is expected to fail
    // with legacy_v0_opt_in_required even though --allow-legacy-v0 is given.
    QJsonObject withheld = with(legacy_success, legacy, true);
    withheld.insert(QStringLiteral("id"), QStringLiteral("withheld"));
    withheld.insert(QStringLiteral("expected_result"), QStringLiteral("failure"));
    withheld.insert(QStringLiteral("expected_error_category"), QStringLiteral("legacy_v0_opt_in_required"));
    // Both legacy members are removed because a format-1 manifest refuses them as invalid fields.
    // Without them the legacy package runs without the opt-in and fails as it expects.
    QJsonObject legacy_in_format_1 = withheld;
    legacy_in_format_1.remove(legacy);
    legacy_in_format_1.remove(named);
    // The wrong key fails authentication. The expected digests are still the real package and
    // plaintext digests, since both files are hashed whatever the engine's outcome.
    const QJsonObject wrong_key =
        fixture(QStringLiteral("wrong-key"), QStringLiteral("packages/direct-three-chunks.jfv"),
                QStringLiteral("keys/direct-wrong.json"), QStringLiteral("plaintext/three-chunks.bin"),
                QStringLiteral("authentication_failed"), k_direct_package, k_three_chunks);
    // An export key handed to a verification-mode fixture. The engine refuses it as
    // invalid_invocation, and the fixture expects exactly that.
    const QJsonObject export_key_to_verify =
        fixture(QStringLiteral("export-key"), QStringLiteral("packages/root-three-chunks.jfv"),
                QStringLiteral("keys/export-root.json"), QStringLiteral("plaintext/root-three-chunks.bin"),
                QStringLiteral("invalid_invocation"), k_root_package, k_root_plaintext);
    // A matched set gives status 0 and k_ok. Any mismatch gives status 6 and k_mismatch. Standard
    // error stays empty in both cases, because a mismatch is a result, not an error that ends the
    // run.
    const std::vector<Case> rows = {
        {"format 0: opt-in given, and withheld by requires_allow_legacy_v0",
         running(manifest({legacy_success, withheld}, 0), {QStringLiteral("--allow-legacy-v0")}), 0, k_ok, ""},
        {"a format 1 manifest never passes the run's opt-in on",
         running(manifest({legacy_in_format_1}), {QStringLiteral("--allow-legacy-v0")}), 0, k_ok, ""},
        {"an export key given to a format 1 fixture fails in the engine", running(manifest({export_key_to_verify})), 0,
         k_ok, ""},
        {"a failure expected as such", running(manifest({direct(), wrong_key})), 0, k_ok, ""},
        {"a failure with another category expected",
         running(manifest({with(wrong_key, QStringLiteral("expected_error_category"), QStringLiteral("io_failed"))})),
         6, k_mismatch, ""},
        {"a failure expected, but it verifies",
         running(manifest({with(with(direct(), QStringLiteral("expected_result"), QStringLiteral("failure")),
                                QStringLiteral("expected_error_category"), QStringLiteral("authentication_failed"))})),
         6, k_mismatch, ""},
        {"a success expected, but it fails",
         running(manifest({with(with(wrong_key, QStringLiteral("expected_result"), QStringLiteral("success")),
                                QStringLiteral("expected_error_category"), QString())})),
         6, k_mismatch, ""},
        {"a wrong expected package digest",
         running(manifest({with(direct(), QStringLiteral("expected_package_sha256"), k_three_chunks)})), 6, k_mismatch,
         ""},
        {"a digest with a trailing line feed passes the pattern, then differs",
         running(manifest(
             {with(direct(), QStringLiteral("expected_plaintext_sha256"), k_three_chunks + QLatin1Char('\n'))})),
         6, k_mismatch, ""},
        {"a failure whose plaintext file differs still matches: only its digest counts",
         [wrong_key](const VectorSet& set) {
             // The failure's plaintext is replaced by an empty file, and its expected digest by
             // the empty digest. The row still matches, so a failure is compared on the file's
             // digest, not on decrypted output.
             set.write(QStringLiteral("plaintext/empty.bin"), "");
             set.write_manifest(
                 manifest({with(with(wrong_key, QStringLiteral("plaintext"), QStringLiteral("plaintext/empty.bin")),
                                QStringLiteral("expected_plaintext_sha256"), k_empty)}));
             return vectors(set);
         },
         0, k_ok, ""},
    };
    // Each row gets a fresh set, so the empty plaintext written by the last row stays in that row.
    run_rows(rows);
}

// ---- Exact results -----------------------------------------------------------

QByteArray run_result(const QJsonArray& results, bool ok, bool export_mode = false) {
    // total is the count of results, stored as qint64. With two results, total is 2. The members
    // are sorted by compact(), so their order here does not matter.
    QJsonObject object{{QStringLiteral("command"), QStringLiteral("run-test-vectors")},
                       {QStringLiteral("format_version"), 1},
                       {QStringLiteral("ok"), ok},
                       {QStringLiteral("results"), results},
                       {QStringLiteral("schema_version"), 1},
                       {QStringLiteral("tool_version"), QStringLiteral(JFV_TOOL_VERSION)},
                       {QStringLiteral("total"), static_cast<qint64>(results.size())},
                       {QStringLiteral("vector_version"), 1}};
    // Only a run with a mismatch carries a run-level category. A fully matched run has no
    // error_category member at all.
    if (!ok) {
        object.insert(QStringLiteral("error_category"), QStringLiteral("vector_mismatch"));
    }
    // Export runs echo the manifest's scope in the run result.
    if (export_mode) {
        object.insert(QStringLiteral("verification_scope"), QStringLiteral("content-and-layout"));
    }
    // The tool ends its JSON with a line feed, which the comparison includes.
    return compact(object) + '\n';
}

// What a completed export fixture's result carries.
QJsonObject export_verification() {
    // A fixed expected object parsed from text. It is compared through compact() bytes, so member
    // order in this text does not matter. A parse failure would yield an empty object and make the
    // export rows fail.
    return QJsonDocument::fromJson(
               R"({"checks":{"chunk_order_and_sizes":"verified","encrypted_chunks":"verified","freshness":"not_independently_verified","manifest_authentication":"verified","metadata":"not_verified","object_uuid_binding":"verified","package_key_pairing":"verified","source_key_wrap":"not_verified"},"verification_scope":"content-and-layout","verification_status":"Content and layout verified"})")
        .object();
}

TEST(CliVectors, ExactJson) {
    // Expects authentication_failed for the direct package under the wrong key. Its result carries
    // that category together with both real digests.
    const QJsonObject wrong_key =
        fixture(QStringLiteral("wrong-key"), QStringLiteral("packages/direct-three-chunks.jfv"),
                QStringLiteral("keys/direct-wrong.json"), QStringLiteral("plaintext/three-chunks.bin"),
                QStringLiteral("authentication_failed"), k_direct_package, k_three_chunks);
    // The one export fixture that completes. Only its result carries the verification member.
    const QJsonObject export_root =
        fixture(QStringLiteral("export-root"), QStringLiteral("packages/root-three-chunks.jfv"),
                QStringLiteral("keys/export-root.json"), QStringLiteral("plaintext/root-three-chunks.bin"), {},
                k_root_package, k_root_plaintext);
    // The export key on the direct package fails authentication as expected. Its result has no
    // verification member, because the fixture did not complete.
    const QJsonObject export_direct =
        fixture(QStringLiteral("export-other"), QStringLiteral("packages/direct-three-chunks.jfv"),
                QStringLiteral("keys/export-root.json"), QStringLiteral("plaintext/three-chunks.bin"),
                QStringLiteral("authentication_failed"), k_direct_package, k_three_chunks);
    const QJsonObject verification = export_verification();
    // Appends --json after any other flags. The flag order on the command line is not what the
    // rows are testing.
    const auto json = [](const QJsonObject& object, const QStringList& flags) {
        return running(object, flags + QStringList{QStringLiteral("--json")});
    };
    // In the second row the plaintext file is emptied and the expected digest set to the empty
    // digest. The reported digest then equals the expected one, yet the success does not match:
    // the run gets ok false, status 6 and a vector_mismatch category. A success is judged on more
    // than the file's digest.
    const std::vector<Case> rows = {
        {"a success and an expected failure", json(manifest({direct(), wrong_key}), {}), 0,
         run_result({QJsonObject{{QStringLiteral("id"), QStringLiteral("direct")},
                                 {QStringLiteral("matched_expected"), true},
                                 {QStringLiteral("package_sha256"), k_direct_package},
                                 {QStringLiteral("plaintext_sha256"), k_three_chunks}},
                     QJsonObject{{QStringLiteral("error_category"), QStringLiteral("authentication_failed")},
                                 {QStringLiteral("id"), QStringLiteral("wrong-key")},
                                 {QStringLiteral("matched_expected"), true},
                                 {QStringLiteral("package_sha256"), k_direct_package},
                                 {QStringLiteral("plaintext_sha256"), k_three_chunks}}},
                    true),
         ""},
        {"a success whose plaintext file differs",
         [](const VectorSet& set) {
             set.write(QStringLiteral("plaintext/three-chunks.bin"), "");
             set.write_manifest(manifest({with(direct(), QStringLiteral("expected_plaintext_sha256"), k_empty)}));
             return vectors(set) + QStringList{QStringLiteral("--json")};
         },
         6,
         run_result({QJsonObject{{QStringLiteral("id"), QStringLiteral("direct")},
                                 {QStringLiteral("matched_expected"), false},
                                 {QStringLiteral("package_sha256"), k_direct_package},
                                 {QStringLiteral("plaintext_sha256"), k_empty}}},
                    false),
         ""},
        {"export: the verification result only for a completed fixture",
         json(export_manifest({export_root, export_direct}), {QStringLiteral("--export")}), 0,
         run_result({QJsonObject{{QStringLiteral("id"), QStringLiteral("export-root")},
                                 {QStringLiteral("matched_expected"), true},
                                 {QStringLiteral("package_sha256"), k_root_package},
                                 {QStringLiteral("plaintext_sha256"), k_root_plaintext},
                                 {QStringLiteral("verification"), verification}},
                     QJsonObject{{QStringLiteral("error_category"), QStringLiteral("authentication_failed")},
                                 {QStringLiteral("id"), QStringLiteral("export-other")},
                                 {QStringLiteral("matched_expected"), true},
                                 {QStringLiteral("package_sha256"), k_direct_package},
                                 {QStringLiteral("plaintext_sha256"), k_three_chunks}}},
                    true, true),
         ""},
        {"an error that ends the run prints only the error result", json(manifest({direct(), direct()}), {}), 6,
         jfv_test::json_error("run-test-vectors", "vector_mismatch"), ""},
    };
    // The last row shows that an error ending the run replaces every fixture result with a single
    // error object, even after the first fixture had already run.
    run_rows(rows);
}

// ---- A link swapped in after the check ------------------------------------------

// A JSON run of one fixture that does not match: its result, status 6 and an
// empty TMPDIR.
jfv_test::CliCase mismatched_run(const char* name, const VectorSet& set, const jfv_test::TempDirGuard& guard,
                                 const QJsonObject& result, bool export_mode) {
    // --json always comes before --export here. The expected output is the one-result run result
    // for the given export mode.
    QStringList arguments = vectors(set) << QStringLiteral("--json");
    if (export_mode) {
        arguments << QStringLiteral("--export");
    }
    // Status 6 and an ok-false run result, whatever the row. Each swapped-link row ends as a
    // mismatch, never as an error that ends the run.
    return {.name = name,
            .arguments = arguments,
            .status = 6,
            .out = run_result({result}, false, export_mode),
            .files = {{guard.tmp(), {}}}};
}

// Each fixture file is checked first and read later. The run is held between
// the two (its fixture workspace just made), and a directory on a file's path
// is replaced by a link to a copy outside the set: the file behind the link is
// never read, so the key is refused as invalid and an artifact that cannot be
// hashed leaves its digests empty. The engine has had the package open since
// its check: a package directory swapped back once the engine is under way
// (its own workspace just made) has the fixture judged on the set's package,
// never on the different one outside, even for a failure that the outside
// package would have matched.
TEST(CliVectors, ALinkSwappedInAfterTheCheckIsNeverRead) {
    // A direct fixture that expects authentication to fail. Only an outside package that fails
    // would make it match, which is what the swapped-back row tests.
    const QJsonObject direct_expected_to_fail =
        with(with(direct(), QStringLiteral("expected_result"), QStringLiteral("failure")),
             QStringLiteral("expected_error_category"), QStringLiteral("authentication_failed"));
    // An export fixture that expects authentication_failed on the root package with its export
    // key.
    const QJsonObject export_expected_to_fail =
        fixture(QStringLiteral("export-root"), QStringLiteral("packages/root-three-chunks.jfv"),
                QStringLiteral("keys/export-root.json"), QStringLiteral("plaintext/root-three-chunks.bin"),
                QStringLiteral("authentication_failed"), k_root_package, k_root_plaintext);
    struct Row {
        const char* name;
        // Name of a top-level directory of the set. It is moved aside and a link to its outside
        // copy is put in its place.
        QString directory;
        QJsonObject fixture;
        // Selects an export manifest and adds --export to the run, so the result carries the
        // verification scope.
        bool export_mode;
        // Empty: the outside copy is identical and the link stays. Else the
        // fixture's package there is replaced by this fixture file (one that
        // fails as the fixture expects), and the set is restored once the
        // engine's workspace is made.
        QString outside_package;
        // The single fixture result expected in the ok-false run result.
        QJsonObject result;
    };
    // In the plaintext row the file behind the link is never read, so the plaintext digest is
    // empty. In the package row both digests are empty, because the runner hashes the package too.
    const Row rows[] = {
        {"the key file's directory", QStringLiteral("keys"), direct(), false, QString(),
         QJsonObject{{QStringLiteral("error_category"), QStringLiteral("vector_mismatch")},
                     {QStringLiteral("id"), QStringLiteral("direct")},
                     {QStringLiteral("matched_expected"), false},
                     {QStringLiteral("package_sha256"), k_direct_package},
                     {QStringLiteral("plaintext_sha256"), k_three_chunks}}},
        {"the plaintext's directory", QStringLiteral("plaintext"), direct(), false, QString(),
         QJsonObject{{QStringLiteral("id"), QStringLiteral("direct")},
                     {QStringLiteral("matched_expected"), false},
                     {QStringLiteral("package_sha256"), k_direct_package},
                     {QStringLiteral("plaintext_sha256"), QString()}}},
        // The engine verifies the package it was handed; the runner's own
        // digest of it is what refuses the link.
        {"the package's directory", QStringLiteral("packages"), direct(), false, QString(),
         QJsonObject{{QStringLiteral("id"), QStringLiteral("direct")},
                     {QStringLiteral("matched_expected"), false},
                     {QStringLiteral("package_sha256"), QString()},
                     {QStringLiteral("plaintext_sha256"), QString()}}},
        // The outside package fails authentication; the set's verifies, so
        // the fixture's expected failure does not match.
        {"the package's directory, swapped back", QStringLiteral("packages"), direct_expected_to_fail, false,
         QStringLiteral("packages/chunk-byte-flipped.jfv"),
         QJsonObject{{QStringLiteral("id"), QStringLiteral("direct")},
                     {QStringLiteral("matched_expected"), false},
                     {QStringLiteral("package_sha256"), k_direct_package},
                     {QStringLiteral("plaintext_sha256"), k_three_chunks}}},
        // The outside package is not the one the export key names.
        {"export: the package's directory, swapped back", QStringLiteral("packages"), export_expected_to_fail, true,
         QStringLiteral("packages/direct-three-chunks.jfv"),
         QJsonObject{{QStringLiteral("id"), QStringLiteral("export-root")},
                     {QStringLiteral("matched_expected"), false},
                     {QStringLiteral("package_sha256"), k_root_package},
                     {QStringLiteral("plaintext_sha256"), k_root_plaintext},
                     {QStringLiteral("verification"), export_verification()}}},
    };
    // Each row has its own guard, set and outside copy. A link or rename left by one row cannot
    // reach another.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        jfv_test::TempDirGuard guard;
        const VectorSet set(guard);
        set.write_manifest(row.export_mode ? export_manifest({row.fixture}) : manifest({row.fixture}));
        // The outside copy lives in the guard's work directory, beside the set and not under its
        // root.
        const QString copy = guard.work_path(QStringLiteral("elsewhere"));
        ASSERT_TRUE(QDir().mkpath(copy));
        // After this, copy/<directory> holds the same files as the set's directory. A link to it
        // resolves to identical content unless the next step replaces the package.
        ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-R"), set.path(row.directory), copy}), 0);
        if (!row.outside_package.isEmpty()) {
            // Written at the fixture's own relative path inside the copy, so the link resolves the
            // unchanged package path to the outside package.
            jfv_test::write_file(
                copy + QLatin1Char('/') + row.fixture.value(QStringLiteral("package")).toString(),
                jfv_test::read_file(jfv_test::data_path(QStringLiteral("independent/") + row.outside_package)));
        }
        // Where the set's original directory is moved while the link stands, so it can be moved
        // back later.
        const QString checked = guard.work_path(QStringLiteral("checked"));

        const jfv_test::CliCase run = mismatched_run(row.name, set, guard, row.result, row.export_mode);
        // Runs once the runner has made its fixture workspace, after the path checks. The original
        // directory is moved away and the link put in its place. The lambda captures by reference;
        // row, set, copy and checked all live until the run ends.
        std::vector<jfv_test::Stop> stops = {{QStringLiteral("mkdir:after:jorvelfile-vectors-"), [&] {
                                                  ASSERT_TRUE(QDir().rename(set.path(row.directory), checked));
                                                  set.link(copy + QLatin1Char('/') + row.directory, row.directory);
                                              }}};
        if (!row.outside_package.isEmpty()) {
            // A second stop, used only for the swapped-back rows. It runs once the engine has made
            // its own workspace.
            stops.push_back({QStringLiteral("mkdir:after:jorvelfile-verify-"), [&] {
                                 // QFile::remove deletes the link itself, not the outside copy it
                                 // points to.
                                 ASSERT_TRUE(QFile::remove(set.path(row.directory)));
                                 // The set is whole again before the runner reads or hashes
                                 // anything more. What the engine verified can then come only from
                                 // what it had already opened.
                                 ASSERT_TRUE(QDir().rename(checked, set.path(row.directory)));
                             }});
        }
        // Runs the tool and triggers each stop's action at its named point. The run's status,
        // output and empty TMPDIR are then compared with the case.
        jfv_test::run_case_stopped_at(run, stops);
    }
}

// The package the runner checked and opened is rewritten in place, the same
// inode, once the engine has made its workspace, so the engine captures other
// bytes, and put back right before the runner hashes it. The runner's digest
// is then the set's, but what was judged was not: no fixture matches, failures
// (which the other bytes would have matched) as well as successes.
TEST(CliVectors, APackageRewrittenInPlaceIsJudgedOnlyOnTheSetsBytes) {
    // The category the swapped bytes produce. It appears as the error_category of every row's
    // result.
    const QString failed = QStringLiteral("authentication_failed");
    const QJsonObject direct_expected_to_fail =
        with(with(direct(), QStringLiteral("expected_result"), QStringLiteral("failure")),
             QStringLiteral("expected_error_category"), failed);
    // Read from the general fixture data, not from the independent tree. It must have the direct
    // package's size, which the assertion below checks.
    const QByteArray chunks_swapped =
        jfv_test::read_file(jfv_test::fixture(QStringLiteral("packages/chunks-swapped.jfv")));
    // Authentication fails on the other bytes: the fixture's result is
    // theirs, its digests the set's.
    const QJsonObject direct_failed{{QStringLiteral("error_category"), failed},
                                    {QStringLiteral("id"), QStringLiteral("direct")},
                                    {QStringLiteral("matched_expected"), false},
                                    {QStringLiteral("package_sha256"), k_direct_package},
                                    {QStringLiteral("plaintext_sha256"), k_three_chunks}};
    // A root package with one bit flipped at byte 100. The size stays the same, as the size
    // assertion requires.
    QByteArray root_flipped = jfv_test::read_file(jfv_test::fixture(QStringLiteral("packages/root-three-chunks.jfv")));
    root_flipped[100] = static_cast<char>(root_flipped.at(100) ^ 1);
    struct Row {
        const char* name;
        QJsonObject fixture;
        bool export_mode;
        // The same size as the set's package, so that the engine captures it.
        QByteArray outside;
        QJsonObject result;
    };
    // The success fixture gets the same result as the failure fixture. Both report
    // authentication_failed on the other bytes, and neither matches.
    const Row rows[] = {
        {"a failure fixture", direct_expected_to_fail, false, chunks_swapped, direct_failed},
        {"a success fixture", direct(), false, chunks_swapped, direct_failed},
        // The other bytes are not the package the export key names.
        {"export: a failure fixture",
         fixture(QStringLiteral("export-root"), QStringLiteral("packages/root-three-chunks.jfv"),
                 QStringLiteral("keys/export-root.json"), QStringLiteral("plaintext/root-three-chunks.bin"), failed,
                 k_root_package, k_root_plaintext),
         true, root_flipped,
         QJsonObject{{QStringLiteral("error_category"), failed},
                     {QStringLiteral("id"), QStringLiteral("export-root")},
                     {QStringLiteral("matched_expected"), false},
                     {QStringLiteral("package_sha256"), k_root_package},
                     {QStringLiteral("plaintext_sha256"), k_root_plaintext}}},
    };
    // Each row has its own guard and set, so the rewritten and restored package belongs to that
    // row alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        jfv_test::TempDirGuard guard;
        const VectorSet set(guard);
        set.write_manifest(row.export_mode ? export_manifest({row.fixture}) : manifest({row.fixture}));
        // The fixture's package path relative to the set, for example
        // "packages/direct-three-chunks.jfv". It is kept so the stop point can be named from its
        // last segment.
        const QString relative = row.fixture.value(QStringLiteral("package")).toString();
        const QString package = set.path(relative);
        // Saved so the package can be put back exactly before the runner hashes it.
        const QByteArray original = jfv_test::read_file(package);
        ASSERT_EQ(row.outside.size(), original.size());
        // The inode at setup. Every rewrite must keep it, or the case would test a replaced file
        // instead of one rewritten in place.
        const auto checked = jfv_test::lstat_of(package);
        ASSERT_TRUE(checked.has_value());
        // Writes over the package and then asserts the inode is unchanged. If write_file replaced
        // the file instead of writing into it, the row would fail here rather than quietly test
        // something else.
        const auto rewrite = [&](const QByteArray& bytes) {
            jfv_test::write_file(package, bytes);
            const auto now = jfv_test::lstat_of(package);
            ASSERT_TRUE(now.has_value());
            ASSERT_EQ(now->st_ino, checked->st_ino);
        };

        const jfv_test::CliCase run = mismatched_run(row.name, set, guard, row.result, row.export_mode);
        // The runner's next open of the package after the engine's workspace
        // is its own hash.
        const QString hashed = QStringLiteral("open:before:") + relative.section(QLatin1Char('/'), -1);
        // Order matters. The other bytes go in once the engine's workspace exists, and the
        // original bytes come back just before the runner opens the package to hash it. So the
        // digests are the set's while the verdict is the other bytes'.
        jfv_test::run_case_stopped_at(
            run, {{QStringLiteral("mkdir:after:jorvelfile-verify-"), [&] { rewrite(row.outside); }},
                  {hashed, [&] { rewrite(original); }}});
    }
}

// ---- An unreadable plaintext file ----------------------------------------------

bool succeeds(const QString& program, const QStringList& arguments) {
    // Standard input comes from the null device, so the child cannot wait on the terminal. Returns
    // false on a timeout, on a crash, or on any nonzero exit code.
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(jfv_test::k_deadline_ms) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Root reads a mode-000 file, so the run goes through an unprivileged user.
TEST(CliVectors, UnreadablePlaintextMarksTheRunMismatched) {
    jfv_test::TempDirGuard guard;
    const VectorSet set(guard);
    // Mode 0 leaves the file unreadable, except to root. This is why the run below may need to
    // change user.
    set.write(QStringLiteral("plaintext/three-chunks.bin"),
              jfv_test::read_file(jfv_test::data_path(QStringLiteral("independent/plaintext/three-chunks.bin"))), 0);
    set.write_manifest(manifest({direct()}));

    // By default the built tool runs directly. Running as root swaps in setpriv with the tool as
    // its argument.
    QString program = QStringLiteral(JFV_CLI_PATH);
    QStringList arguments = vectors(set) << QStringLiteral("--json");
    if (::geteuid() == 0) {
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        // Skips when there is no setpriv or no user named nobody. Without one of them, root would
        // read the mode-000 file and the row would test nothing.
        if (setpriv.isEmpty() || !succeeds(QStringLiteral("id"), {QStringLiteral("nobody")})) {
            GTEST_SKIP() << "running as root without setpriv or a user 'nobody': a mode-000 file stays readable";
        }
        // The unprivileged user must reach the set and create its workspace.
        ASSERT_TRUE(guard.open_to_other_users());
        // setpriv's own options, then the executable and its arguments.
        const QStringList as_nobody = {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                       QStringLiteral("--clear-groups"), QStringLiteral("--"), program};
        // Checks that nobody can execute the tool at all, with a trivial flag, before blaming a
        // failed run on the plaintext.
        if (!succeeds(setpriv, as_nobody + QStringList{QStringLiteral("--version")})) {
            GTEST_SKIP() << "the user 'nobody' cannot run the built executable here";
        }
        // as_nobody already holds the tool's path, so reassigning program afterwards does not lose
        // it.
        arguments = as_nobody + arguments;
        program = setpriv;
    }
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForFinished(jfv_test::k_deadline_ms));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 6);
    // The package is hashed, but the unreadable plaintext leaves its digest empty. The fixture
    // does not match, and the run ends with status 6 rather than an error.
    EXPECT_EQ(process.readAllStandardOutput().toStdString(),
              run_result({QJsonObject{{QStringLiteral("id"), QStringLiteral("direct")},
                                      {QStringLiteral("matched_expected"), false},
                                      {QStringLiteral("package_sha256"), k_direct_package},
                                      {QStringLiteral("plaintext_sha256"), QString()}}},
                         false)
                  .toStdString());
    EXPECT_EQ(process.readAllStandardError().toStdString(), "");
    // The run must leave no workspace or key copy behind, even though it ran as another user.
    EXPECT_EQ(guard.leftovers(), QStringList());
}

// ---- Interruption ---------------------------------------------------------------

// SIGINT during a long run ends it whatever fixture it is in: no result, the
// interruption's error, death by the signal, and no workspace or key copy left.
TEST(CliVectors, InterruptionEndsTheWholeRun) {
    // Runs once in text mode and once in JSON mode, because the interruption reports differently
    // in each.
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "JSON" : "text");
        jfv_test::TempDirGuard guard;
        const VectorSet set(guard);
        QJsonArray fixtures;
        // 2000 fixtures, each with its own id, so the run lasts long enough for the signal to
        // arrive while fixtures are still running.
        for (int i = 0; i < 2000; ++i) {
            fixtures.append(direct(QStringLiteral("direct-%1").arg(i)));
        }
        set.write_manifest(manifest(fixtures));
        QStringList arguments = vectors(set);
        if (json) {
            arguments << QStringLiteral("--json");
        }
        jfv_test::Child child(arguments);
        ASSERT_TRUE(child.started());
        // Once a fixture's workspace exists, the run is well inside its
        // fixtures, with its handlers long in place.
        ASSERT_TRUE(child.wait_until([&] { return !guard.leftovers().isEmpty(); })) << "no workspace appeared";
        child.signal(SIGINT);
        // The process must die by SIGINT itself, not exit with a status.
        EXPECT_EQ(child.wait(), jfv_test::killed_by(SIGINT));
        // JSON mode prints only an io_failed error result on standard output, with no partial
        // fixture results. Text mode prints nothing there and one line on standard error.
        EXPECT_EQ(child.out().toStdString(),
                  json ? jfv_test::json_error("run-test-vectors", "io_failed").toStdString() : "");
        EXPECT_EQ(child.err().toStdString(), json ? "" : "Interrupted by a signal.\n");
        // Whatever fixture was interrupted, its workspace and key copy are gone when the run ends.
        EXPECT_EQ(guard.leftovers(), QStringList());
    }
}

// ---- Without /proc ---------------------------------------------------------------

// Whether this process may make a mount namespace and put a file system over
// /proc in it: tried in a child that does nothing else.
bool can_hide_proc() {
    // The attempt happens in a forked child, so the test process itself never changes its mount
    // namespace.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool hidden = ::unshare(CLONE_NEWNS) == 0 &&
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) == 0;
        ::_exit(hidden ? 0 : 1);
    }
    int status = 0;
    // pid > 0 covers a failed fork. The result is true only if the child exited normally with
    // status 0, meaning all three calls succeeded.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The runner reads each fixture's key copy through its workspace's
// descriptor, never through /proc: in a mount namespace with an empty file
// system over /proc (a build chroot, a minimal container) both shipped sets
// still run and match, and leave nothing in TMPDIR.
TEST(CliVectors, ShippedSetsRunWithoutProc) {
    // The sanitizer runtime reads /proc itself (the maps, its stack bounds)
    // and reports false errors without it: the plain build is run here.
    JFV_SKIP_UNDER_ASAN("the sanitizer runtime needs /proc");
    // The wrapper below needs the unshare program as well as the right to make a namespace and
    // mount over /proc.
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty() || !can_hide_proc()) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    // One guard serves both runs. Each run must still leave its TMPDIR empty.
    jfv_test::TempDirGuard guard;
    // Without --vectors the tool runs its shipped sets. One run covers the verification set and
    // the other the export set.
    for (const QStringList& flags : {QStringList{}, QStringList{QStringLiteral("--export")}}) {
        // The shell mounts an empty tmpfs over /proc and checks that /proc/self no longer exists.
        // Only then does it exec the tool, so the tool's status and output are those of the
        // process itself.
        jfv_test::run_case(
            {.name = ("run-test-vectors " + flags.join(QLatin1Char(' '))).toStdString(),
             .arguments = QStringList{QStringLiteral("run-test-vectors")} + flags,
             .out = k_ok,
             .files = {{guard.tmp(), {}}},
             // Mounts made private first, so nothing leaves the namespace; the
             // tool runs only once /proc is really empty.
             .launch = {.wrapper = {QStringLiteral("unshare"), QStringLiteral("--mount"),
                                    QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
                                    QStringLiteral("-c"),
                                    QStringLiteral(
                                        "mount -t tmpfs tmpfs /proc && test ! -e /proc/self && exec \"$0\" \"$@\"")}}});
    }
}

} // namespace
