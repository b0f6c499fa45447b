// The conformance test-vector runner (run-test-vectors).
// A manifest lists fixtures (package, key file, expected plaintext, expected
// outcome and digests). Each fixture's package is verified by the engine in a
// private workspace with an owner-only copy of its key, and its files are
// hashed here, independently of the engine, before everything is compared.

#include "jorvelfile_verify_internal.h"
#include "interruption.h"
#include "posix_file.h"
#include "posix_workspace.h"
#include "secret_cleanup.h"
#include "vault_format_v1_constants.h"
#include "vault_verification.h"
#include "verification_error_categories.h"
#include "verification_report.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

namespace jf::verification::cli {

namespace {

namespace format = jorvel::vault::format_v1;

// A fixed text of the format as Qt text.
QString text_of(std::string_view text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

constexpr qint64 k_vector_manifest_limit = 33554432;
constexpr qint64 k_vector_key_limit = 1048576;
constexpr qsizetype k_vector_fixture_limit = 100000;
constexpr qsizetype k_vector_block = 65536;

// A JSON number that is a whole number within the signed 64-bit range.
// toInteger returns its default for a fraction or an out-of-range value, so
// two different defaults that disagree reveal one.
bool json_integer(const QJsonValue& value, qint64& result) {
    if (!value.isDouble()) {
        return false;
    }
    const qint64 first = value.toInteger(0);
    if (first != value.toInteger(1)) {
        return false;
    }
    result = first;
    return true;
}

bool json_integer_equals(const QJsonValue& value, qint64 expected) {
    qint64 read = 0;
    return json_integer(value, read) && read == expected;
}

// Relative, no backslash, and every segment a real name: nothing can climb
// out of the manifest's directory or alias another path.
bool safe_relative_path(const QString& path) {
    if (path.isEmpty() || path.contains(QLatin1Char('\\')) || path.startsWith(QLatin1Char('/'))) {
        return false;
    }
    for (const QString& segment : path.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) {
            return false;
        }
    }
    return true;
}

bool valid_hash(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(text).hasMatch();
}

bool valid_error_category(const QString& text) {
    return !text.isEmpty() && jf::verification::is_error_category_name(text.toStdString());
}

// A fixture file as the confinement check found it: its canonical path, and
// the file itself by device and inode, so that every later open can show it
// reached that very file.
struct ConfinedFile {
    QString path;
    dev_t device = 0;
    ino_t inode = 0;
};

// Opens a confined file for reading, never following a link at its name and
// never waiting on a FIFO, and keeps it only while it is still the file that
// was checked: a link swapped in anywhere on its path since then leads to
// another file (or is refused by O_NOFOLLOW), and that file is never read.
// One descriptor, as a plain open takes. False when it cannot be opened or
// queried, or is another file.
bool open_confined(const ConfinedFile& file, Descriptor& opened, struct stat& status) {
    opened.reset(
        ::open(QFile::encodeName(file.path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (opened.get() < 0 || ::fstat(opened.get(), &status) != 0 || status.st_dev != file.device ||
        status.st_ino != file.inode) {
        opened.reset();
        return false;
    }
    return true;
}

// The fixture's own digest of an artifact, independent of what the engine
// reports; an interruption ends the read like any other failure.
QString sha256_file(const ConfinedFile& artifact) {
    Descriptor file;
    struct stat status {};
    if (!open_confined(artifact, file, status)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not read a vector artifact."));
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::array<char, k_vector_block> block;
    for (;;) {
        jf::verification::fail_if_interrupted();
        const std::int64_t read = jf::verification::read_fully(file.get(), block.data(), block.size());
        if (read < 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read a vector artifact."));
        }
        hash.addData(QByteArrayView(block.data(), static_cast<qsizetype>(read)));
        if (read < k_vector_block) {
            break;
        }
    }
    return QString::fromLatin1(hash.result().toHex());
}

// A regular file inside `root`, reached without passing through any symbolic
// link. Looked at without following links and without holding a descriptor,
// so the check takes none beyond those a run already needs.
ConfinedFile confined_vector_file(const QDir& root, const QString& relative) {
    const QString root_path = root.absolutePath();
    struct stat status {};
    const QString root_canonical = QFileInfo(root_path).canonicalFilePath();
    if (::lstat(QFile::encodeName(root_path).constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        root_canonical.isEmpty()) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector root is invalid."));
    }
    const QStringList segments = relative.split(QLatin1Char('/'));
    QString path = root_path;
    bool found = false;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        path += QLatin1Char('/') + segments.at(i);
        found = ::lstat(QFile::encodeName(path).constData(), &status) == 0;
        if ((found && S_ISLNK(status.st_mode)) || (i + 1 < segments.size() && (!found || !S_ISDIR(status.st_mode)))) {
            fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector artifact path contains a symlink."));
        }
    }
    const QString canonical = found ? QFileInfo(path).canonicalFilePath() : QString();
    if (!found || !S_ISREG(status.st_mode) || canonical.isEmpty() ||
        !safe_relative_path(QDir(root_canonical).relativeFilePath(canonical))) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector artifact is outside its manifest root."));
    }
    return {canonical, status.st_dev, status.st_ino};
}

// Overwrites the copy with zeros, synchronises it and unlinks it; true only
// when all three happened. The unlink is attempted in every case, so no key
// copy is left under its name even when the wipe failed.
// The copy is reached through the workspace's descriptor, never by its path.
bool clear_and_remove_temporary_key(int workspace, const char* name) {
    static const std::array<char, k_vector_block> zeros{};
    bool cleared = false;
    {
        const Descriptor fd(::openat(workspace, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (fd.get() >= 0 && ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) &&
            status.st_size <= k_vector_key_limit) {
            // Written from offset 0 on, block after block, up to the first
            // write that fails.
            bool overwritten = true;
            for (off_t left = status.st_size; overwritten && left > 0; left -= k_vector_block) {
                overwritten = jf::verification::write_all(
                    fd.get(), zeros.data(), static_cast<std::size_t>(std::min<off_t>(left, k_vector_block)));
            }
            cleared = overwritten && ::fsync(fd.get()) == 0;
        }
    }
    const bool removed = ::unlinkat(workspace, name, 0) == 0 || errno == ENOENT;
    return cleared && removed;
}

constexpr char k_key_copy_name[] = "key.json";

// Holds the key copy of a workspace until it is released or cleared; a guard
// that still holds it clears and removes it when destroyed.
class TemporaryKeyCleanup {
public:
    explicit TemporaryKeyCleanup(const Workspace& workspace) : workspace_(workspace.descriptor()) {}
    ~TemporaryKeyCleanup() { remove_now(); }
    TemporaryKeyCleanup(const TemporaryKeyCleanup&) = delete;
    TemporaryKeyCleanup& operator=(const TemporaryKeyCleanup&) = delete;

    void release() noexcept { workspace_ = -1; }
    void remove_now() {
        if (workspace_ >= 0 && clear_and_remove_temporary_key(workspace_, k_key_copy_name)) {
            workspace_ = -1;
        }
    }

private:
    int workspace_;
};

// The engine's key loader insists on an owner-only file, and a checkout does
// not keep file modes, so the loader is given a private copy, made in the
// workspace as k_key_copy_name and read back through its descriptor. The key
// bytes pass through one buffer, read without any buffering of their own,
// that is wiped on every path.
void copy_key_to_private_temporary(const ConfinedFile& source, Workspace& workspace) {
    TemporaryKeyCleanup guard(workspace);

    Descriptor input;
    struct stat status {};
    if (!open_confined(source, input, status) || !S_ISREG(status.st_mode) || status.st_size < 1 ||
        status.st_size > k_vector_key_limit) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector key file is invalid."));
    }
    const auto size = static_cast<qsizetype>(status.st_size);

    Descriptor output(workspace.create_file(k_key_copy_name, O_WRONLY | O_EXCL));
    if (output.get() < 0 || ::fchmod(output.get(), 0600) != 0) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not prepare vector key file."));
    }
    // One byte more than the size taken: a file that grew since is caught.
    QByteArray bytes(size + 1, Qt::Uninitialized);
    const jf::verification::ScopedByteArrayCleanse cleanse(bytes);
    const std::int64_t read =
        jf::verification::read_fully(input.get(), bytes.data(), static_cast<std::size_t>(size) + 1);
    if (read != size || !jf::verification::write_all(output.get(), bytes.constData(), static_cast<std::size_t>(size))) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not prepare vector key file."));
    }
    // A deferred write error shows only here: the copy the loader reads must
    // be complete.
    if (::close(output.release()) != 0) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not prepare vector key file."));
    }
    guard.release();
}

struct FixtureOutcome {
    bool completed = false;
    bool failed = false;
    ErrorCategory category = ErrorCategory::InvalidInvocation;
    QString engine_plaintext_sha256;
    QString engine_package_sha256;
    // What the engine captured of the package, whether or not it then
    // verified; empty when it stopped before.
    QString captured_package_sha256;
};

// The guarded part of a fixture: any engine failure becomes its outcome,
// except an interruption, which ends the whole run.
FixtureOutcome verify_vector_fixture(Descriptor& package, const ConfinedFile& key_file, bool legacy_opt_in,
                                     bool export_mode) {
    FixtureOutcome outcome;
    Workspace workspace;
    try {
        // Qt gives an empty temporary path when TMPDIR does not resolve; the
        // workspace must never land at the root instead.
        if (!workspace.create(QDir::tempPath(), "jorvelfile-vectors-")) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not create vector workspace."));
        }
        copy_key_to_private_temporary(key_file, workspace);
        TemporaryKeyCleanup guard(workspace);
        const KeyFile key = export_mode
                                ? VaultVerification::load_export_key_file(workspace.descriptor(), k_key_copy_name)
                                : VaultVerification::load_key_file(workspace.descriptor(), k_key_copy_name);
        if (!clear_and_remove_temporary_key(workspace.descriptor(), k_key_copy_name)) {
            // The guard still holds the path and tries once more on the way out.
            fail(ErrorCategory::CleanupFailed, QStringLiteral("Could not clear the temporary vector key file."));
        }
        guard.release();
        const PackageInfo info =
            export_mode
                ? VaultVerification::verify_export(package, key, outcome.captured_package_sha256)
                : VaultVerification::verify_package(package, key, legacy_opt_in, outcome.captured_package_sha256);
        outcome.engine_plaintext_sha256 = info.plaintext_sha256;
        outcome.engine_package_sha256 = info.package_sha256;
        outcome.completed = true;
    } catch (const VerificationError& error) {
        // A signal that came while the fixture failed for a reason of its own
        // ends the run as interrupted, not with that fixture's error.
        jf::verification::fail_if_interrupted();
        outcome.failed = true;
        outcome.category = error.category();
    }
    // No fixture may leave a file: a workspace that stays, with whatever is
    // in it, fails the fixture, whatever its verification gave. The result,
    // the key and its guard are gone by now.
    if (!workspace.remove()) {
        outcome.completed = false;
        outcome.failed = true;
        outcome.category = ErrorCategory::CleanupFailed;
    }
    return outcome;
}

const QStringList& fixture_base_members() {
    static const QStringList members = {
        QStringLiteral("expected_error_category"),
        QStringLiteral("expected_package_sha256"),
        QStringLiteral("expected_plaintext_sha256"),
        QStringLiteral("expected_result"),
        QStringLiteral("id"),
        QStringLiteral("key_file"),
        QStringLiteral("package"),
        QStringLiteral("plaintext"),
        QStringLiteral("producer"),
        QStringLiteral("vector_version"),
    };
    return members;
}

bool same_members(const QJsonObject& object, QStringList names) {
    names.sort();
    return object.keys() == names; // keys() is sorted
}

bool fixture_fields_valid(const QJsonObject& fixture, const QSet<QString>& seen, qint64 format_version) {
    const QStringList& base = fixture_base_members();
    const QString named = QStringLiteral("protected_name");
    const QString legacy = QStringLiteral("requires_allow_legacy_v0");
    if (!same_members(fixture, base) && !same_members(fixture, base + QStringList{named}) &&
        !same_members(fixture, base + QStringList{named, legacy})) {
        return false;
    }
    const auto text = [&fixture](const char* name) { return fixture.value(QLatin1String(name)).toString(); };
    const QString id = text("id");
    if (id.isEmpty() || seen.contains(id) || !json_integer_equals(fixture.value(QStringLiteral("vector_version")), 1)) {
        return false;
    }
    const QString expected = text("expected_result");
    if (expected == QLatin1String("success")) {
        if (!text("expected_error_category").isEmpty()) {
            return false;
        }
    } else if (expected != QLatin1String("failure") || !valid_error_category(text("expected_error_category"))) {
        return false;
    }
    if (!valid_hash(text("expected_package_sha256")) || !valid_hash(text("expected_plaintext_sha256")) ||
        !safe_relative_path(text("package")) || !safe_relative_path(text("key_file")) ||
        !safe_relative_path(text("plaintext"))) {
        return false;
    }
    if (fixture.contains(legacy) &&
        (format_version != format::k_legacy_v0_format_version || fixture.value(legacy) != QJsonValue(true))) {
        return false;
    }
    if (fixture.contains(named)) {
        const QJsonValue name = fixture.value(named);
        const QString value = name.toString();
        if (!name.isString() || value.isEmpty() || value.size() > 1024 || value.contains(QChar(u'\0'))) {
            return false;
        }
    }
    return true;
}

// The manifest's bytes, bounded: a regular file reached without a link.
GuardedBytes read_vector_manifest(const QString& manifest_path) {
    const PublicationFailure unreadable{ErrorCategory::VectorMismatch,
                                        QStringLiteral("Vector manifest cannot be read.")};
    InputRules rules;
    rules.look =
        PublicationFailure{ErrorCategory::VectorMismatch, QStringLiteral("Vector manifest must be a regular file.")};
    rules.open = unreadable;
    rules.type = unreadable;
    rules.minimum = 1;
    rules.maximum = k_vector_manifest_limit;
    rules.size = unreadable;
    rules.read = unreadable;
    return read_bounded(manifest_path, rules);
}

// What a validated manifest gives the run: its fixtures, still unchecked one
// by one, its format and the directory its paths are relative to.
struct VectorManifest {
    QJsonArray fixtures;
    qint64 format_version = -1;
    QDir root;
};

VectorManifest validated_vector_manifest(const QString& manifest_path, bool allow_legacy_v0, bool export_mode) {
    const GuardedBytes read = read_vector_manifest(manifest_path);
    const QByteArray& bytes = read.bytes();
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject() ||
        QJsonDocument(document.object()).toJson(QJsonDocument::Compact) != bytes) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector manifest is invalid or noncanonical."));
    }
    const QJsonObject manifest = document.object();

    qint64 format_version = -1;
    if (!json_integer(manifest.value(QStringLiteral("format_version")), format_version)) {
        format_version = -1;
    }
    QStringList allowed = {QStringLiteral("fixture_manifest_version"), QStringLiteral("fixtures"),
                           QStringLiteral("format_version"), QStringLiteral("vector_version")};
    const QString scope = QStringLiteral("verification_scope");
    // Checked before the member set: an export manifest run without --export
    // is a usage error, however else it is wrong.
    if (!export_mode && manifest.contains(scope)) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Export vectors require --export."));
    }
    if (export_mode) {
        allowed.append(scope);
    }
    if (format_version == format::k_legacy_v0_format_version) {
        allowed.append(QStringLiteral("format_id"));
    }
    const QJsonValue fixtures_value = manifest.value(QStringLiteral("fixtures"));
    bool fields_valid =
        same_members(manifest, allowed) &&
        json_integer_equals(manifest.value(QStringLiteral("fixture_manifest_version")), 1) &&
        (format_version == format::k_legacy_v0_format_version || format_version == format::k_format_version) &&
        json_integer_equals(manifest.value(QStringLiteral("vector_version")), 1) && fixtures_value.isArray();
    if (fields_valid && !export_mode && format_version == format::k_legacy_v0_format_version) {
        fields_valid = manifest.value(QStringLiteral("format_id")) == QJsonValue(text_of(format::k_format_id));
    }
    if (fields_valid && export_mode) {
        fields_valid = format_version == format::k_format_version &&
                       manifest.value(scope) == QJsonValue(text_of(format::k_export_verification_scope));
    }
    if (!fields_valid) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector manifest fields are invalid."));
    }
    if (format_version == format::k_legacy_v0_format_version && !allow_legacy_v0) {
        fail(ErrorCategory::LegacyV0OptInRequired, QStringLiteral("Legacy V0 vectors require --allow-legacy-v0."));
    }
    VectorManifest validated;
    validated.fixtures = fixtures_value.toArray();
    if (validated.fixtures.isEmpty() || validated.fixtures.size() > k_vector_fixture_limit) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector manifest has no fixtures."));
    }
    validated.format_version = format_version;
    validated.root = QDir(QFileInfo(manifest_path).absolutePath());
    return validated;
}

struct FixtureResult {
    QJsonObject result;
    // False also when an artifact could not be hashed.
    bool matched = false;
};

// One fixture: its fields and paths are checked (a failure there ends the
// run), its package verified by the engine and its files hashed here.
FixtureResult run_vector_fixture(const QJsonValue& value, const VectorManifest& manifest, bool export_mode,
                                 QSet<QString>& seen) {
    if (!value.isObject()) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector fixture is invalid."));
    }
    const QJsonObject fixture = value.toObject();
    if (!fixture_fields_valid(fixture, seen, manifest.format_version)) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector fixture fields are invalid."));
    }
    const auto text = [&fixture](const char* name) { return fixture.value(QLatin1String(name)).toString(); };
    const QString id = text("id");
    seen.insert(id);
    const ConfinedFile package = confined_vector_file(manifest.root, text("package"));
    const ConfinedFile key_file = confined_vector_file(manifest.root, text("key_file"));
    const ConfinedFile plaintext = confined_vector_file(manifest.root, text("plaintext"));
    // The engine is handed the package the check found, open from here on,
    // never its name: whatever a link swapped in on its path later leads to
    // is not read. A file that is no longer the one checked leaves the
    // descriptor empty, which the engine refuses as a package it cannot
    // open, after its own checks of the key.
    Descriptor package_file;
    struct stat package_status {};
    open_confined(package, package_file, package_status);

    // The fixture member only ever withholds the legacy opt-in; the
    // run-level flag is what lets a format 0 manifest run at all.
    const bool legacy_opt_in = manifest.format_version == format::k_legacy_v0_format_version &&
                               !fixture.contains(QStringLiteral("requires_allow_legacy_v0"));
    const FixtureOutcome outcome = verify_vector_fixture(package_file, key_file, legacy_opt_in, export_mode);
    // Still open when the engine stopped before reading it; the hashing
    // below must not run a descriptor short.
    package_file.reset();

    bool hashed = true;
    QString package_sha256;
    QString plaintext_sha256;
    try {
        package_sha256 = sha256_file(package);
        plaintext_sha256 = sha256_file(plaintext);
    } catch (const VerificationError&) {
        if (jf::verification::interrupt_signal() != 0) {
            throw;
        }
        hashed = false;
    }
    // A signal that arrived where nothing polls still ends the run here.
    jf::verification::fail_if_interrupted();

    // The descriptor pins the file, not its bytes: a package rewritten in
    // place before the engine captured it and put back before the hash above
    // was judged on bytes the set does not hold, which no outcome may match.
    const bool judged_the_set = outcome.captured_package_sha256.isEmpty() ||
                                outcome.captured_package_sha256 == package_sha256;
    const bool expected_success = text("expected_result") == QLatin1String("success");
    const bool matched =
        judged_the_set && outcome.completed == expected_success &&
        (outcome.completed || category_name(outcome.category) == text("expected_error_category")) &&
        text("expected_package_sha256") == package_sha256 && text("expected_plaintext_sha256") == plaintext_sha256 &&
        (!expected_success ||
         (outcome.engine_plaintext_sha256 == plaintext_sha256 && outcome.engine_package_sha256 == package_sha256));

    FixtureResult fixture_result;
    fixture_result.matched = hashed && matched;
    QJsonObject& result = fixture_result.result;
    result.insert(QStringLiteral("id"), id);
    result.insert(QStringLiteral("matched_expected"), matched);
    result.insert(QStringLiteral("package_sha256"), package_sha256);
    result.insert(QStringLiteral("plaintext_sha256"), plaintext_sha256);
    if (outcome.failed) {
        result.insert(QStringLiteral("error_category"), category_name(outcome.category));
    }
    if (export_mode && outcome.completed) {
        result.insert(QStringLiteral("verification"), jf::verification::verified_export_details());
    }
    return fixture_result;
}

// Prints the run's result and gives its exit status.
int report_vector_run(const QJsonArray& results, bool all_matched, qint64 format_version, bool json, bool export_mode) {
    if (json) {
        QJsonObject run_result = base_result(QStringLiteral("run-test-vectors"), all_matched);
        run_result.insert(QStringLiteral("vector_version"), 1);
        run_result.insert(QStringLiteral("format_version"), format_version);
        run_result.insert(QStringLiteral("total"), static_cast<qint64>(results.size()));
        run_result.insert(QStringLiteral("results"), results);
        if (export_mode) {
            run_result.insert(QStringLiteral("verification_scope"), text_of(format::k_export_verification_scope));
        }
        if (!all_matched) {
            run_result.insert(QStringLiteral("error_category"), category_name(ErrorCategory::VectorMismatch));
        }
        print_json(run_result);
    } else {
        print_text(all_matched ? QStringLiteral("run-test-vectors: ok\n")
                               : QStringLiteral("run-test-vectors: mismatch\n"));
    }
    return all_matched ? k_exit_success : k_exit_vector_mismatch;
}

// Fixtures run one after another in manifest order; the first that breaks
// the manifest's rules ends the run.
int run_test_vectors(const QString& manifest_path, bool json, bool allow_legacy_v0, bool export_mode) {
    if (export_mode && allow_legacy_v0) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Export vectors cannot enable legacy V0."));
    }
    const VectorManifest manifest = validated_vector_manifest(manifest_path, allow_legacy_v0, export_mode);
    QJsonArray results;
    QSet<QString> seen;
    bool all_matched = true;
    for (const QJsonValue& value : manifest.fixtures) {
        const FixtureResult fixture = run_vector_fixture(value, manifest, export_mode, seen);
        all_matched = all_matched && fixture.matched;
        results.append(fixture.result);
    }
    return report_vector_run(results, all_matched, manifest.format_version, json, export_mode);
}

// The shipped sets sit beside an installed tool (<prefix>/bin and
// <prefix>/share) and, in a build tree, two levels up from the executable.
QString default_vector_manifest(bool export_mode) {
    const QString relative = export_mode
                                 ? QStringLiteral("share/jorvelfile-verifier/test_vectors/export_v1/manifest.json")
                                 : QStringLiteral("share/jorvelfile-verifier/test_vectors/v1/manifest.json");
    const QString directory = QCoreApplication::applicationDirPath();
    const QString installed = directory + QStringLiteral("/../") + relative;
    if (QFileInfo(installed).isFile()) {
        return installed;
    }
    return directory + QStringLiteral("/../../") + relative;
}

} // namespace

int run_test_vectors_command(const QString&, const CommandArguments& parsed) {
    const bool export_mode = parsed.flags.contains(QStringLiteral("--export"));
    const QString vectors = QStringLiteral("--vectors");
    const QString manifest = parsed.values.contains(vectors) ? parsed.values.value(vectors)
                                                             : default_vector_manifest(export_mode);
    return run_test_vectors(manifest, parsed.flags.contains(QStringLiteral("--json")),
                            parsed.flags.contains(QStringLiteral("--allow-legacy-v0")), export_mode);
}

} // namespace jf::verification::cli
