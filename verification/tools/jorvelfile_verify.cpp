// Process entry of jorvelfile-verify: argument grammar, dispatch, results and
// error results. One run performs one command and prints one result.

#include "vault_interrupt.h"
#include "vault_verification.h"
#include "verification_error_categories.h"
#include "verification_report.h"
#include "verifier_build_info.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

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

[[noreturn]] void invocation(const QString& message) {
    throw VerificationError(ErrorCategory::InvalidInvocation, message.toStdString());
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

void print_json(const QJsonObject& object) {
    // QJsonObject keeps its members ordered by name, so the compact form is
    // already the sorted canonical form.
    write_stream(stdout, QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

void print_text(const QString& text) { write_stream(stdout, text.toUtf8()); }

struct CommandSpec {
    const char* word;
    int positionals;
    QSet<QString> flags;
    QSet<QString> valued;
};

const CommandSpec* find_command(const QString& word) {
    static const QString json = QStringLiteral("--json");
    static const CommandSpec k_commands[] = {
        {"--version", 0, {json}, {}},
        {"inspect", 1, {json}, {}},
        {"verify-package", 1, {json, QStringLiteral("--allow-legacy-v0")}, {QStringLiteral("--key-file")}},
        {"verify", 1, {json, QStringLiteral("--allow-legacy-v0")}, {QStringLiteral("--key-file")}},
        {"verify-export", 1, {json}, {QStringLiteral("--key-file")}},
        {"decrypt-export", 1, {json}, {QStringLiteral("--key-file"), QStringLiteral("--output")}},
        {"decrypt", 1, {json, QStringLiteral("--overwrite"), QStringLiteral("--allow-legacy-v0")},
         {QStringLiteral("--key-file"), QStringLiteral("--output")}},
        {"encrypt", 1, {json, QStringLiteral("--overwrite")}, {QStringLiteral("--key-file"), QStringLiteral("--output")}},
        {"run-test-vectors", 0, {json, QStringLiteral("--allow-legacy-v0"), QStringLiteral("--export")},
         {QStringLiteral("--vectors")}},
        {"assemble-capture", 0, {json, QStringLiteral("--overwrite")},
         {QStringLiteral("--manifest"), QStringLiteral("--chunks"), QStringLiteral("--output")}},
        {"create-report", 0, {json, QStringLiteral("--overwrite")}, {QStringLiteral("--results"), QStringLiteral("--output")}},
    };
    for (const CommandSpec& spec : k_commands) {
        if (word == QLatin1String(spec.word)) {
            return &spec;
        }
    }
    return nullptr;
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

int run_engine_command(const QString& command, const CommandArguments& parsed) {
    const bool json = parsed.flags.contains(QStringLiteral("--json"));
    const QString& path = parsed.positional.value(0);
    if (command == QLatin1String("inspect")) {
        print_result(command, VaultVerification::inspect(path), json);
    } else if (command == QLatin1String("verify-package") || command == QLatin1String("verify")) {
        const KeyFile key = VaultVerification::load_key_file(require_value(parsed, QStringLiteral("--key-file")));
        const PackageInfo info =
            VaultVerification::verify_package(path, key, parsed.flags.contains(QStringLiteral("--allow-legacy-v0")));
        print_result(command, info, json);
    } else if (command == QLatin1String("decrypt")) {
        const QString output = require_value(parsed, QStringLiteral("--output"));
        const KeyFile key = VaultVerification::load_key_file(require_value(parsed, QStringLiteral("--key-file")));
        const PackageInfo info =
            VaultVerification::decrypt(path, key, output, parsed.flags.contains(QStringLiteral("--overwrite")),
                                       parsed.flags.contains(QStringLiteral("--allow-legacy-v0")));
        print_result(command, info, json);
    } else if (command == QLatin1String("verify-export")) {
        const KeyFile key =
            VaultVerification::load_export_key_file(require_value(parsed, QStringLiteral("--key-file")));
        print_result(command, VaultVerification::verify_export(path, key), json);
    } else if (command == QLatin1String("decrypt-export")) {
        const KeyFile key =
            VaultVerification::load_export_key_file(require_value(parsed, QStringLiteral("--key-file")));
        // Only once the export key loaded: a broken key file is reported first.
        const QString output = require_value(parsed, QStringLiteral("--output"));
        print_result(command, VaultVerification::decrypt_export(path, key, output), json);
    } else if (command == QLatin1String("encrypt")) {
        jf::verification::EncryptRequest request;
        request.input_path = path;
        request.output_path = require_value(parsed, QStringLiteral("--output"));
        request.overwrite = parsed.flags.contains(QStringLiteral("--overwrite"));
        const KeyFile key = VaultVerification::load_key_file(require_value(parsed, QStringLiteral("--key-file")));
        print_result(command, VaultVerification::encrypt(request, key), json);
    } else if (command == QLatin1String("assemble-capture")) {
        jf::verification::CaptureAssemblyRequest request;
        request.manifest_path = require_value(parsed, QStringLiteral("--manifest"));
        request.chunks_directory = require_value(parsed, QStringLiteral("--chunks"));
        request.output_path = require_value(parsed, QStringLiteral("--output"));
        request.overwrite = parsed.flags.contains(QStringLiteral("--overwrite"));
        print_result(command, VaultVerification::assemble_capture(request), json);
    } else {
        throw VerificationError(ErrorCategory::IoFailed, "This command is not available in this build.");
    }
    return 0;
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

    if (command == QLatin1String("--version")) {
        return print_version(command, parsed);
    }
    return run_engine_command(command, parsed);
}

void print_error(const QStringList& arguments, bool json, ErrorCategory category, const char* message) {
    if (json) {
        QJsonObject result = base_result(arguments.size() >= 2 ? arguments.at(1) : QString(), false);
        result.insert(QStringLiteral("error_category"), category_name(category));
        print_json(result);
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

// After an interruption the workspace and partial outputs are gone and the
// result is printed; dying by the signal itself tells the parent (a shell
// stops its script on it) what a status could not.
int finish(int status) {
    const int signal_number = jf::verification::interrupt_signal();
    if (signal_number != 0) {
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
        return finish(run(arguments));
    } catch (const VerificationError& error) {
        print_error(arguments, json, error.category(), error.what());
        return finish(jf::verification::error_category_exit_code(error.category()));
    } catch (const std::exception& error) {
        print_error(arguments, json, ErrorCategory::IoFailed, error.what());
        return finish(5);
    }
}
