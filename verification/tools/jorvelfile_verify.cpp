// Process entry of jorvelfile-verify: argument grammar, dispatch, results and
// error results. One run performs one command and prints one result.

#include "secret_cleanup.h"
#include "posix_file.h"
#include "interruption.h"
#include "vault_verification.h"
#include "verification_error_categories.h"
#include "verification_report.h"
#include "verifier_build_info.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

using jf::verification::Descriptor;
using jf::verification::ErrorCategory;
using jf::verification::KeyFile;
using jf::verification::PackageInfo;
using jf::verification::VaultVerification;
using jf::verification::VerificationError;

struct CommandArguments {
    QStringList positional;
    QSet<QString> flags;
    QMap<QString, QString> values;
};

// The command line's one raising function: every failure of its own is a
// fixed English sentence with its category, written at the check.
[[noreturn]] void fail(ErrorCategory category, const QString& message) {
    throw VerificationError(category, message.toStdString());
}

// The grammar's errors, all of one category.
[[noreturn]] void invocation(const QString& message) {
    fail(ErrorCategory::InvalidInvocation, message);
}

CommandArguments parse_arguments(const QStringList& arguments, const QSet<QString>& allowed_flags,
                                 const QSet<QString>& valued_options) {
    CommandArguments parsed;
    for (qsizetype i = 2; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (valued_options.contains(argument)) {
            if (parsed.values.contains(argument) || i + 1 >= arguments.size() ||
                arguments.at(i + 1).startsWith(QStringLiteral("--"))) {
                invocation(QStringLiteral("A command option is missing or repeated."));
            }
            parsed.values.insert(argument, arguments.at(i + 1));
            ++i;
        } else if (allowed_flags.contains(argument)) {
            if (parsed.flags.contains(argument)) {
                invocation(QStringLiteral("A command option is repeated."));
            }
            parsed.flags.insert(argument);
        } else if (argument.startsWith(QStringLiteral("--"))) {
            invocation(QStringLiteral("Unknown command option."));
        } else {
            parsed.positional.append(argument);
        }
    }
    return parsed;
}

void require_positionals(const CommandArguments& parsed, int count) {
    if (parsed.positional.size() != count) {
        invocation(QStringLiteral("Command positional arguments are invalid."));
    }
}

QString require_value(const CommandArguments& parsed, const QString& name) {
    const auto it = parsed.values.constFind(name);
    if (it == parsed.values.constEnd()) {
        invocation(QStringLiteral("A required command option is missing."));
    }
    return it.value();
}

QString category_name(ErrorCategory category) {
    const std::string_view name = jf::verification::error_category_name(category);
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

QJsonObject base_result(const QString& command, bool ok) {
    QJsonObject result;
    result.insert(QStringLiteral("schema_version"), 1);
    result.insert(QStringLiteral("tool_version"), QString::fromLatin1(jf::verification::build::k_version));
    result.insert(QStringLiteral("command"), command);
    result.insert(QStringLiteral("ok"), ok);
    return result;
}

void write_stream(std::FILE* stream, const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void write_json(const QJsonObject& object) {
    // QJsonObject keeps its members ordered by name, so the compact form is
    // already the sorted canonical form.
    write_stream(stdout, QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

// Results, as opposed to error results. Printing one is the run's point of no
// return when nothing was published before: a signal that came first ends the
// run as interrupted, one that comes later no longer kills it.
void print_json(const QJsonObject& object) {
    jf::verification::pass_point_of_no_return();
    write_json(object);
}

void print_text(const QString& text) {
    jf::verification::pass_point_of_no_return();
    write_stream(stdout, text.toUtf8());
}

int print_version(const QString& command, const CommandArguments& parsed) {
    namespace build = jf::verification::build;
    if (parsed.flags.contains(QStringLiteral("--json"))) {
        QJsonObject result = base_result(command, true);
        result.insert(QStringLiteral("source_commit"), QString::fromLatin1(build::k_source_commit));
        result.insert(QStringLiteral("source_tree_sha256"), QString::fromLatin1(build::k_source_tree_sha256));
        result.insert(QStringLiteral("source_tree_dirty"), false);
        result.insert(QStringLiteral("build_target"), QString::fromLatin1(build::k_target));
        result.insert(QStringLiteral("architecture"), QString::fromLatin1(build::k_architecture));
        result.insert(QStringLiteral("package_versions"), QJsonArray{1});
        result.insert(QStringLiteral("format_versions"), QJsonArray{0, 1});
        print_json(result);
        return 0;
    }
    print_text(QStringLiteral("jorvelfile-verify %1\n"
                              "source commit: %2\n"
                              "source tree SHA-256: %3\n"
                              "source tree dirty: no\n"
                              "target: %4\n"
                              "architecture: %5\n"
                              "package versions: 1\n"
                              "format versions: 0 (explicit legacy opt-in), 1\n")
                   .arg(QString::fromLatin1(build::k_version), QString::fromLatin1(build::k_source_commit),
                        QString::fromLatin1(build::k_source_tree_sha256), QString::fromLatin1(build::k_target),
                        QString::fromLatin1(build::k_architecture)));
    return 0;
}

void print_result(const QString& command, const PackageInfo& info, bool json) {
    if (!json) {
        // An export result states what it proves, one check per line, in
        // place of the ": ok" line.
        if (info.content_only) {
            print_text(jf::verification::verified_export_details_text().replace(QStringLiteral("; "),
                                                                                QStringLiteral("\n")) +
                       QLatin1Char('\n'));
        } else {
            print_text(command + QStringLiteral(": ok\n"));
        }
        return;
    }
    QJsonObject result = base_result(command, true);
    result.insert(QStringLiteral("object_uuid"), info.object_uuid);
    // QJsonValue holds integers as 64-bit signed values; every count here is
    // bounded far below 2^63 by the container limits.
    result.insert(QStringLiteral("chunk_count"), static_cast<qint64>(info.chunk_count));
    result.insert(QStringLiteral("total_plaintext_size"), static_cast<qint64>(info.total_plaintext_size));
    result.insert(QStringLiteral("total_ciphertext_size"), static_cast<qint64>(info.total_ciphertext_size));
    result.insert(QStringLiteral("format_version"), static_cast<qint64>(info.format_version));
    result.insert(QStringLiteral("structural_manifest_authenticated"), info.structural_manifest_authenticated);
    if (info.content_only) {
        result.insert(QStringLiteral("verification"), jf::verification::verified_export_details());
        result.insert(QStringLiteral("observed_object_version"), static_cast<qint64>(info.observed_object_version));
    }
    if (!info.plaintext_sha256.isEmpty()) {
        result.insert(QStringLiteral("plaintext_sha256"), info.plaintext_sha256);
    }
    if (!info.package_sha256.isEmpty()) {
        result.insert(QStringLiteral("package_sha256"), info.package_sha256);
    }
    print_json(result);
}

// The engine commands. Each reads its options in the order that fixes which
// error a faulty command line reports first; the result is destroyed before
// the key, which wipes its material.

int inspect_command(const QString& command, const CommandArguments& parsed) {
    print_result(command, VaultVerification::inspect(parsed.positional.at(0)),
                 parsed.flags.contains(QStringLiteral("--json")));
    return 0;
}

// Also the alias "verify", which prints the word typed.
int verify_package_command(const QString& command, const CommandArguments& parsed) {
    const KeyFile key = VaultVerification::load_key_file(require_value(parsed, QStringLiteral("--key-file")));
    const PackageInfo info = VaultVerification::verify_package(
        parsed.positional.at(0), key, parsed.flags.contains(QStringLiteral("--allow-legacy-v0")));
    print_result(command, info, parsed.flags.contains(QStringLiteral("--json")));
    return 0;
}

int verify_export_command(const QString& command, const CommandArguments& parsed) {
    const KeyFile key = VaultVerification::load_export_key_file(require_value(parsed, QStringLiteral("--key-file")));
    print_result(command, VaultVerification::verify_export(parsed.positional.at(0), key),
                 parsed.flags.contains(QStringLiteral("--json")));
    return 0;
}

int decrypt_export_command(const QString& command, const CommandArguments& parsed) {
    const KeyFile key = VaultVerification::load_export_key_file(require_value(parsed, QStringLiteral("--key-file")));
    // Only once the export key loaded: a broken key file is reported first.
    const QString output = require_value(parsed, QStringLiteral("--output"));
    print_result(command, VaultVerification::decrypt_export(parsed.positional.at(0), key, output),
                 parsed.flags.contains(QStringLiteral("--json")));
    return 0;
}

int decrypt_command(const QString& command, const CommandArguments& parsed) {
    // The output before the key: a missing --output is reported without
    // reading any key file.
    const QString output = require_value(parsed, QStringLiteral("--output"));
    const KeyFile key = VaultVerification::load_key_file(require_value(parsed, QStringLiteral("--key-file")));
    const PackageInfo info = VaultVerification::decrypt(parsed.positional.at(0), key, output,
                                                        parsed.flags.contains(QStringLiteral("--overwrite")),
                                                        parsed.flags.contains(QStringLiteral("--allow-legacy-v0")));
    print_result(command, info, parsed.flags.contains(QStringLiteral("--json")));
    return 0;
}

int encrypt_command(const QString& command, const CommandArguments& parsed) {
    jf::verification::EncryptRequest request;
    request.input_path = parsed.positional.at(0);
    request.output_path = require_value(parsed, QStringLiteral("--output"));
    request.overwrite = parsed.flags.contains(QStringLiteral("--overwrite"));
    const KeyFile key = VaultVerification::load_key_file(require_value(parsed, QStringLiteral("--key-file")));
    print_result(command, VaultVerification::encrypt(request, key), parsed.flags.contains(QStringLiteral("--json")));
    return 0;
}

int assemble_capture_command(const QString& command, const CommandArguments& parsed) {
    jf::verification::CaptureAssemblyRequest request;
    request.manifest_path = require_value(parsed, QStringLiteral("--manifest"));
    request.chunks_directory = require_value(parsed, QStringLiteral("--chunks"));
    request.output_path = require_value(parsed, QStringLiteral("--output"));
    request.overwrite = parsed.flags.contains(QStringLiteral("--overwrite"));
    print_result(command, VaultVerification::assemble_capture(request),
                 parsed.flags.contains(QStringLiteral("--json")));
    return 0;
}

// ---- Conformance test vectors ---------------------------------------------
// A manifest lists fixtures (package, key file, expected plaintext, expected
// outcome and digests). Each fixture's package is verified by the engine in a
// private workspace with an owner-only copy of its key, and its files are
// hashed here, independently of the engine, before everything is compared.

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

// The fixture's own digest of an artifact, independent of what the engine
// reports; an interruption ends the read like any other failure.
QString sha256_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not read a vector artifact."));
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::array<char, k_vector_block> block;
    while (!file.atEnd()) {
        jf::verification::fail_if_interrupted();
        const qint64 read = file.read(block.data(), k_vector_block);
        if (read <= 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read a vector artifact."));
        }
        hash.addData(QByteArrayView(block.data(), read));
    }
    return QString::fromLatin1(hash.result().toHex());
}

// The canonical path of a regular file inside `root`, reached without
// passing through any symbolic link.
QString confined_vector_file(const QDir& root, const QString& relative) {
    const QString root_path = root.absolutePath();
    const QFileInfo root_info(root_path);
    const QString root_canonical = root_info.canonicalFilePath();
    if (!root_info.exists() || !root_info.isDir() || root_info.isSymLink() || root_canonical.isEmpty()) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector root is invalid."));
    }
    const QStringList segments = relative.split(QLatin1Char('/'));
    QString path = root_path;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        path += QLatin1Char('/') + segments.at(i);
        const QFileInfo step(path);
        if (step.isSymLink() || (i + 1 < segments.size() && !step.isDir())) {
            fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector artifact path contains a symlink."));
        }
    }
    const QFileInfo target(path);
    const QString canonical = target.canonicalFilePath();
    if (!target.exists() || !target.isFile() || target.isSymLink() || canonical.isEmpty() ||
        !safe_relative_path(QDir(root_canonical).relativeFilePath(canonical))) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector artifact is outside its manifest root."));
    }
    return canonical;
}

// Overwrites the copy with zeros, synchronises it and unlinks it; true only
// when all three happened. The unlink is attempted in every case, so no key
// copy is left under its name even when the wipe failed.
bool clear_and_remove_temporary_key(const QString& path) {
    static const std::array<char, k_vector_block> zeros{};
    const QByteArray native = QFile::encodeName(path);
    bool cleared = false;
    {
        const Descriptor fd(::open(native.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (fd.get() >= 0 && ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) &&
            status.st_size <= k_vector_key_limit) {
            const auto size = static_cast<off_t>(status.st_size);
            off_t offset = 0;
            while (offset < size) {
                const auto length = static_cast<std::size_t>(std::min<off_t>(size - offset, k_vector_block));
                const ssize_t written = ::pwrite(fd.get(), zeros.data(), length, offset);
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                if (written <= 0) {
                    break;
                }
                offset += written;
            }
            cleared = offset == size && ::fsync(fd.get()) == 0;
        }
    }
    const bool removed = ::unlink(native.constData()) == 0 || errno == ENOENT;
    return cleared && removed;
}

// Holds the path of a key copy until it is released or cleared; a guard that
// still holds it clears and removes it when destroyed.
class TemporaryKeyCleanup {
public:
    explicit TemporaryKeyCleanup(QString path) : path_(std::move(path)) {}
    ~TemporaryKeyCleanup() { remove_now(); }
    TemporaryKeyCleanup(const TemporaryKeyCleanup&) = delete;
    TemporaryKeyCleanup& operator=(const TemporaryKeyCleanup&) = delete;

    void release() noexcept { path_.clear(); }
    void remove_now() {
        if (!path_.isEmpty() && clear_and_remove_temporary_key(path_)) {
            path_.clear();
        }
    }

private:
    QString path_;
};

// The engine's key loader insists on an owner-only file, and a checkout does
// not keep file modes, so the loader is given a private copy. The key bytes
// pass through one buffer, read without Qt's buffering, that is wiped on
// every path.
QString copy_key_to_private_temporary(const QString& source, const QTemporaryDir& workspace) {
    const QString destination = workspace.path() + QStringLiteral("/key.json");
    TemporaryKeyCleanup guard(destination);

    Descriptor input(::open(QFile::encodeName(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (input.get() < 0 || ::fstat(input.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1 ||
        status.st_size > k_vector_key_limit) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector key file is invalid."));
    }
    const auto size = static_cast<qsizetype>(status.st_size);
    QFile file;
    if (!file.open(input.get(), QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector key file cannot be read."));
    }
    input.release();

    Descriptor output(::open(QFile::encodeName(destination).constData(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (output.get() < 0 || ::fchmod(output.get(), 0600) != 0) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not prepare vector key file."));
    }
    // One byte more than the size taken: a file that grew since is caught.
    QByteArray bytes(size + 1, Qt::Uninitialized);
    const jf::verification::ScopedByteArrayCleanse cleanse(bytes);
    const qint64 read = file.read(bytes.data(), size + 1);
    if (read != size || file.error() != QFileDevice::NoError ||
        !jf::verification::write_all(output.get(), bytes.constData(), static_cast<std::size_t>(size))) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not prepare vector key file."));
    }
    // A deferred write error shows only here: the copy the loader reads must
    // be complete.
    if (::close(output.release()) != 0) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not prepare vector key file."));
    }
    guard.release();
    return destination;
}

struct FixtureOutcome {
    bool completed = false;
    bool failed = false;
    ErrorCategory category = ErrorCategory::InvalidInvocation;
    QString engine_plaintext_sha256;
    QString engine_package_sha256;
};

// The guarded part of a fixture: any engine failure becomes its outcome,
// except an interruption, which ends the whole run.
FixtureOutcome verify_vector_fixture(const QString& package, const QString& key_file, bool legacy_opt_in,
                                     bool export_mode) {
    FixtureOutcome outcome;
    try {
        // Qt gives an empty temporary path when TMPDIR does not resolve; the
        // workspace must never land at the root instead.
        const QString temporary_root = QDir::tempPath();
        if (temporary_root.isEmpty()) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not create vector workspace."));
        }
        const QTemporaryDir workspace(temporary_root + QStringLiteral("/jorvelfile-vectors-XXXXXX"));
        if (!workspace.isValid()) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not create vector workspace."));
        }
        const QString copy = copy_key_to_private_temporary(key_file, workspace);
        TemporaryKeyCleanup guard(copy);
        const KeyFile key =
            export_mode ? VaultVerification::load_export_key_file(copy) : VaultVerification::load_key_file(copy);
        if (!clear_and_remove_temporary_key(copy)) {
            // The guard still holds the path and tries once more on the way out.
            fail(ErrorCategory::CleanupFailed, QStringLiteral("Could not clear the temporary vector key file."));
        }
        guard.release();
        const PackageInfo info = export_mode ? VaultVerification::verify_export(package, key)
                                             : VaultVerification::verify_package(package, key, legacy_opt_in);
        outcome.engine_plaintext_sha256 = info.plaintext_sha256;
        outcome.engine_package_sha256 = info.package_sha256;
        outcome.completed = true;
    } catch (const VerificationError& error) {
        if (jf::verification::interrupt_signal() != 0) {
            throw;
        }
        outcome.failed = true;
        outcome.category = error.category();
    }
    return outcome;
}

const QStringList& fixture_base_members() {
    static const QStringList members = {
        QStringLiteral("expected_error_category"), QStringLiteral("expected_package_sha256"),
        QStringLiteral("expected_plaintext_sha256"), QStringLiteral("expected_result"),
        QStringLiteral("id"), QStringLiteral("key_file"),
        QStringLiteral("package"), QStringLiteral("plaintext"),
        QStringLiteral("producer"), QStringLiteral("vector_version"),
    };
    return members;
}

bool same_members(const QJsonObject& object, QStringList names) {
    names.sort();
    return object.keys() == names;  // keys() is sorted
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
    if (fixture.contains(legacy) && (format_version != 0 || fixture.value(legacy) != QJsonValue(true))) {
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

int run_test_vectors(const QString& manifest_path, bool json, bool allow_legacy_v0, bool export_mode) {
    if (export_mode && allow_legacy_v0) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Export vectors cannot enable legacy V0."));
    }
    const QFileInfo manifest_info(manifest_path);
    if (manifest_info.isSymLink() || !manifest_info.isFile()) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector manifest must be a regular file."));
    }
    QByteArray bytes;
    {
        QFile file(manifest_path);
        if (!file.open(QIODevice::ReadOnly) || file.size() < 1 || file.size() > k_vector_manifest_limit) {
            fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector manifest cannot be read."));
        }
        // One byte beyond the limit: a file that grew after its size was taken
        // is still refused, and never read without bound.
        bytes = file.read(k_vector_manifest_limit + 1);
        if (bytes.isEmpty() || bytes.size() > k_vector_manifest_limit || file.error() != QFileDevice::NoError) {
            fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector manifest cannot be read."));
        }
    }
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
    if (format_version == 0) {
        allowed.append(QStringLiteral("format_id"));
    }
    const QJsonValue fixtures_value = manifest.value(QStringLiteral("fixtures"));
    bool fields_valid = same_members(manifest, allowed) &&
                        json_integer_equals(manifest.value(QStringLiteral("fixture_manifest_version")), 1) &&
                        (format_version == 0 || format_version == 1) &&
                        json_integer_equals(manifest.value(QStringLiteral("vector_version")), 1) &&
                        fixtures_value.isArray();
    if (fields_valid && !export_mode && format_version == 0) {
        fields_valid = manifest.value(QStringLiteral("format_id")) == QJsonValue(QStringLiteral("jorvelfile-vault"));
    }
    if (fields_valid && export_mode) {
        fields_valid = format_version == 1 &&
                       manifest.value(scope) == QJsonValue(QStringLiteral("content-and-layout"));
    }
    if (!fields_valid) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector manifest fields are invalid."));
    }
    if (format_version == 0 && !allow_legacy_v0) {
        fail(ErrorCategory::LegacyV0OptInRequired, QStringLiteral("Legacy V0 vectors require --allow-legacy-v0."));
    }
    const QJsonArray fixtures = fixtures_value.toArray();
    if (fixtures.isEmpty() || fixtures.size() > k_vector_fixture_limit) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector manifest has no fixtures."));
    }

    const QDir root(manifest_info.absolutePath());
    QJsonArray results;
    QSet<QString> seen;
    bool all_matched = true;
    for (const QJsonValue& value : fixtures) {
        if (!value.isObject()) {
            fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector fixture is invalid."));
        }
        const QJsonObject fixture = value.toObject();
        if (!fixture_fields_valid(fixture, seen, format_version)) {
            fail(ErrorCategory::VectorMismatch, QStringLiteral("Vector fixture fields are invalid."));
        }
        const auto text = [&fixture](const char* name) { return fixture.value(QLatin1String(name)).toString(); };
        const QString id = text("id");
        seen.insert(id);
        const QString package = confined_vector_file(root, text("package"));
        const QString key_file = confined_vector_file(root, text("key_file"));
        const QString plaintext = confined_vector_file(root, text("plaintext"));

        // The fixture member only ever withholds the legacy opt-in; the
        // run-level flag is what lets a format 0 manifest run at all.
        const bool legacy_opt_in =
            format_version == 0 && !fixture.contains(QStringLiteral("requires_allow_legacy_v0"));
        const FixtureOutcome outcome = verify_vector_fixture(package, key_file, legacy_opt_in, export_mode);

        QString package_sha256;
        QString plaintext_sha256;
        try {
            package_sha256 = sha256_file(package);
            plaintext_sha256 = sha256_file(plaintext);
        } catch (const VerificationError&) {
            if (jf::verification::interrupt_signal() != 0) {
                throw;
            }
            all_matched = false;
        }
        // A signal that arrived where nothing polls still ends the run here.
        jf::verification::fail_if_interrupted();

        const bool expected_success = text("expected_result") == QLatin1String("success");
        const bool matched =
            outcome.completed == expected_success &&
            (outcome.completed || category_name(outcome.category) == text("expected_error_category")) &&
            text("expected_package_sha256") == package_sha256 &&
            text("expected_plaintext_sha256") == plaintext_sha256 &&
            (!expected_success || (outcome.engine_plaintext_sha256 == plaintext_sha256 &&
                                   outcome.engine_package_sha256 == package_sha256));
        all_matched = all_matched && matched;

        QJsonObject result;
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
        results.append(result);
    }

    if (json) {
        QJsonObject run_result = base_result(QStringLiteral("run-test-vectors"), all_matched);
        run_result.insert(QStringLiteral("vector_version"), 1);
        run_result.insert(QStringLiteral("format_version"), format_version);
        run_result.insert(QStringLiteral("total"), static_cast<qint64>(results.size()));
        run_result.insert(QStringLiteral("results"), results);
        if (export_mode) {
            run_result.insert(scope, QStringLiteral("content-and-layout"));
        }
        if (!all_matched) {
            run_result.insert(QStringLiteral("error_category"), QStringLiteral("vector_mismatch"));
        }
        print_json(run_result);
    } else {
        print_text(all_matched ? QStringLiteral("run-test-vectors: ok\n")
                               : QStringLiteral("run-test-vectors: mismatch\n"));
    }
    return all_matched ? 0 : 6;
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

int run_test_vectors_command(const QString&, const CommandArguments& parsed) {
    const bool export_mode = parsed.flags.contains(QStringLiteral("--export"));
    const QString vectors = QStringLiteral("--vectors");
    const QString manifest =
        parsed.values.contains(vectors) ? parsed.values.value(vectors) : default_vector_manifest(export_mode);
    return run_test_vectors(manifest, parsed.flags.contains(QStringLiteral("--json")),
                            parsed.flags.contains(QStringLiteral("--allow-legacy-v0")), export_mode);
}

// ---- create-report ---------------------------------------------------------

// The largest results input accepted; one byte more is read to tell a file at
// the limit from a longer one.
constexpr qint64 k_results_limit = 33554432;

// The build metadata a release pipeline hands over in the environment; a
// value that is malformed stops the report rather than being left out.
jf::verification::VerificationReportContext report_context_from_environment() {
    static const QRegularExpression safe_id(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._:+@-]{0,159}$"));
    static const QRegularExpression revision(QStringLiteral("^[0-9a-f]{7,64}$"));
    static const QRegularExpression sha256(QStringLiteral("^[0-9a-f]{64}$"));
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));

    jf::verification::VerificationReportContext context;
    const QString build_id = qEnvironmentVariable("JF_VERIFICATION_BUILD_ID");
    const QString commit_id = qEnvironmentVariable("JF_VERIFICATION_COMMIT_ID");
    const QString tree_sha256 = qEnvironmentVariable("JF_VERIFICATION_SOURCE_TREE_SHA256");
    const QString tree_dirty = qEnvironmentVariable("JF_VERIFICATION_SOURCE_TREE_DIRTY");
    if ((!build_id.isEmpty() && !safe_id.match(build_id).hasMatch()) ||
        (!commit_id.isEmpty() && !revision.match(commit_id).hasMatch()) ||
        tree_sha256.isEmpty() != tree_dirty.isEmpty() ||
        (!tree_sha256.isEmpty() && (!sha256.match(tree_sha256).hasMatch() ||
                                    (tree_dirty != QLatin1String("0") && tree_dirty != QLatin1String("1"))))) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Verification build metadata is invalid."));
    }
    context.build_id = build_id;
    context.commit_id = commit_id;
    context.source_tree_sha256 = tree_sha256;
    if (!tree_dirty.isEmpty()) {
        context.source_tree_dirty = tree_dirty == QLatin1String("1");
    }
    // Set but empty is a pipeline fault, not "now": reproducible builds rely
    // on the variable being honoured whenever it is there.
    if (qEnvironmentVariableIsSet("SOURCE_DATE_EPOCH")) {
        const QString text = qEnvironmentVariable("SOURCE_DATE_EPOCH");
        bool ok = false;
        const qint64 seconds = text.toLongLong(&ok, 10);
        if (!ok || seconds < 0 || !digits.match(text).hasMatch()) {
            fail(ErrorCategory::ReportInvalid, QStringLiteral("SOURCE_DATE_EPOCH is invalid."));
        }
        context.timestamp_epoch_seconds = seconds;
    }
    return context;
}

// Reads at most one byte past the limit whatever the file is: a pipe, a
// device or a file that grows after fstat never makes the read unbounded.
QByteArray read_report_results(int fd) {
    QByteArray bytes;
    std::array<char, 65536> block{};
    for (;;) {
        const std::size_t wanted =
            std::min(block.size(), static_cast<std::size_t>(k_results_limit + 1 - bytes.size()));
        // The handler only records the signal: a read blocked on a pipe
        // returns, and an interruption ends the run before any write.
        const std::int64_t read =
            jf::verification::read_fully(fd, block.data(), wanted, jf::verification::Interruption::Checked);
        if (read < 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read report results."));
        }
        bytes.append(block.data(), static_cast<qsizetype>(read));
        if (bytes.size() > k_results_limit) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read report results."));
        }
        if (static_cast<std::size_t>(read) < wanted) {
            return bytes;
        }
    }
}

int create_report(const QString& command, const CommandArguments& parsed) {
    const QString results_path = require_value(parsed, QStringLiteral("--results"));
    const jf::verification::Descriptor results(
        ::open(QFile::encodeName(results_path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    // A directory opens but cannot be read: refused here, before the
    // environment, like any other results file that cannot be read.
    struct stat status {};
    if (results.get() < 0 || ::fstat(results.get(), &status) != 0 || S_ISDIR(status.st_mode) ||
        (S_ISREG(status.st_mode) && status.st_size > k_results_limit)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not read report results."));
    }
    jf::verification::VerificationReportArtifacts artifacts;
    {
        const jf::verification::VerificationReportContext context = report_context_from_environment();
        artifacts = jf::verification::create_verification_report(read_report_results(results.get()), context);
    }
    const bool overwrite = parsed.flags.contains(QStringLiteral("--overwrite"));
    const QString output = require_value(parsed, QStringLiteral("--output"));
    jf::verification::fail_if_interrupted();
    jf::verification::write_verification_report(artifacts, output, overwrite);
    if (parsed.flags.contains(QStringLiteral("--json"))) {
        QJsonObject result = base_result(command, true);
        result.insert(QStringLiteral("report_schema_version"), 1);
        result.insert(QStringLiteral("overall"),
                      artifacts.model.value(QStringLiteral("summary")).toObject().value(QStringLiteral("overall")));
        print_json(result);
    } else {
        print_text(command + QStringLiteral(": ok\n"));
    }
    return 0;
}

// One row a command: its word, in the order words are compared, its
// positional count, its flags and valued options, and the handler that runs
// once the arguments passed the grammar.
struct CommandSpec {
    const char* word;
    int positionals;
    QSet<QString> flags;
    QSet<QString> valued;
    int (*handler)(const QString& command, const CommandArguments& parsed);
};

const CommandSpec* find_command(const QString& word) {
    static const QString json = QStringLiteral("--json");
    static const QString legacy = QStringLiteral("--allow-legacy-v0");
    static const QString overwrite = QStringLiteral("--overwrite");
    static const QString key_file = QStringLiteral("--key-file");
    static const QString output = QStringLiteral("--output");
    static const CommandSpec k_commands[] = {
        {"--version", 0, {json}, {}, print_version},
        {"inspect", 1, {json}, {}, inspect_command},
        {"verify-package", 1, {json, legacy}, {key_file}, verify_package_command},
        {"verify", 1, {json, legacy}, {key_file}, verify_package_command},
        {"verify-export", 1, {json}, {key_file}, verify_export_command},
        {"decrypt-export", 1, {json}, {key_file, output}, decrypt_export_command},
        {"decrypt", 1, {json, overwrite, legacy}, {key_file, output}, decrypt_command},
        {"encrypt", 1, {json, overwrite}, {key_file, output}, encrypt_command},
        {"run-test-vectors", 0, {json, legacy, QStringLiteral("--export")}, {QStringLiteral("--vectors")},
         run_test_vectors_command},
        {"assemble-capture", 0, {json, overwrite},
         {QStringLiteral("--manifest"), QStringLiteral("--chunks"), output}, assemble_capture_command},
        {"create-report", 0, {json, overwrite}, {QStringLiteral("--results"), output}, create_report},
    };
    for (const CommandSpec& spec : k_commands) {
        if (word == QLatin1String(spec.word)) {
            return &spec;
        }
    }
    return nullptr;
}

int run(const QStringList& arguments) {
    if (arguments.size() < 2) {
        invocation(QStringLiteral("Usage: jorvelfile-verify <command> ..."));
    }
    const QString& command = arguments.at(1);
    const CommandSpec* spec = find_command(command);
    if (spec == nullptr) {
        invocation(QStringLiteral("Unknown command."));
    }
    const CommandArguments parsed = parse_arguments(arguments, spec->flags, spec->valued);
    require_positionals(parsed, spec->positionals);
    return spec->handler(command, parsed);
}

void print_error(const QStringList& arguments, bool json, ErrorCategory category, const char* message) {
    if (json) {
        QJsonObject result = base_result(arguments.size() >= 2 ? arguments.at(1) : QString(), false);
        result.insert(QStringLiteral("error_category"), category_name(category));
        write_json(result);
    } else {
        write_stream(stderr, QByteArray(message) + '\n');
    }
}

// Every argument as the operating system passed it, decoded as Qt decodes
// arguments on Unix.
QStringList argument_list(int argc, char** argv) {
    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    return arguments;
}

// Paths are used as decoded text: an argument that the decoding alters (bytes
// that are no valid text in the locale's encoding) would name another file.
// The program's own path is never used as a path, so only its arguments count.
bool arguments_round_trip(int argc, char** argv, const QStringList& arguments) {
    for (int i = 1; i < argc; ++i) {
        if (arguments.at(i).toLocal8Bit() != QByteArray(argv[i])) {
            return false;
        }
    }
    return true;
}

// After an interruption the workspace and partial outputs are gone and the
// error result is printed; dying by the signal itself tells the parent (a
// shell stops its script on it) what a status could not. Past the point of no
// return the run reports what it did and exits with its status.
int finish(int status) {
    const int signal_number = jf::verification::interrupt_signal();
    if (signal_number != 0 && !jf::verification::point_of_no_return_passed()) {
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything reaches libcrypto: the tool reads no configuration
    // file, and OpenSSL's (OPENSSL_CONF or the system's) could change the
    // default properties or load provider modules. Should this fail, the
    // library stays unusable and the first digest reports its own failure.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    // Write errors on the standard streams are not reported, and a reader
    // that went away must not kill the run before it cleans up.
    std::signal(SIGPIPE, SIG_IGN);
    // The process holds raw keys and plaintext: no core file, and no other
    // process of the same user may attach to it or read its memory.
    const struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    jf::verification::install_interrupt_handlers();

    // The application object strips the arguments it claims (such as
    // "-qmljsdebugger") out of argv in place; the grammar must see every one,
    // so the list is taken first and the object gets a copy it may edit.
    const QStringList arguments = argument_list(argc, argv);
    int application_argc = argc;
    std::vector<char*> application_argv(argv, argv + argc);
    application_argv.push_back(nullptr);
    QCoreApplication application(application_argc, application_argv.data());

    const bool json = arguments.contains(QStringLiteral("--json"));
    try {
        if (!arguments_round_trip(argc, argv, arguments)) {
            invocation(QStringLiteral("Arguments must be valid text in the locale's encoding (UTF-8)."));
        }
        return finish(run(arguments));
    } catch (const VerificationError& error) {
        print_error(arguments, json, error.category(), error.what());
        return finish(jf::verification::error_category_exit_code(error.category()));
    } catch (const std::exception& error) {
        print_error(arguments, json, ErrorCategory::IoFailed, error.what());
        return finish(5);
    }
}
