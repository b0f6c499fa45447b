// Process entry of jorvelfile-verify: argument grammar, dispatch, results and
// error results. One run performs one command and prints one result.

#include "jorvelfile_verify_internal.h"
#include "interruption.h"
#include "posix_file.h"
#include "vault_verification.h"
#include "verification_error_categories.h"
#include "verification_report.h"
#include "verifier_build_info.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <openssl/crypto.h>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

namespace jf::verification::cli {

namespace {

// The grammar's errors, all of one category.
[[noreturn]] void invocation(const QString& message) { fail(ErrorCategory::InvalidInvocation, message); }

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

// Straight to the descriptor, retrying EINTR and short writes: a signal held
// off past the point of no return must not cost the result line. Write
// errors are not reported.
void write_stream(std::FILE* stream, const QByteArray& bytes) {
    std::fflush(stream);
    (void)jf::verification::write_all(::fileno(stream), bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

void write_json(const QJsonObject& object) {
    // QJsonObject keeps its members ordered by name, so the compact form is
    // already the sorted canonical form.
    write_stream(stdout, QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

} // namespace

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

namespace {

int print_version(const QString& command, const CommandArguments& parsed) {
    namespace build = jf::verification::build;
    if (parsed.flags.contains(QStringLiteral("--json"))) {
        // The JSON members keep their fixed forms: an unknown revision is all
        // zeros there, and only the text says "unknown".
        QJsonObject result = base_result(command, true);
        result.insert(QStringLiteral("source_commit"), QString::fromLatin1(build::k_source_commit));
        result.insert(QStringLiteral("source_tree_sha256"), QString::fromLatin1(build::k_source_tree_sha256));
        result.insert(QStringLiteral("source_tree_dirty"), false);
        result.insert(QStringLiteral("build_target"), QString::fromLatin1(build::k_target));
        result.insert(QStringLiteral("architecture"), QString::fromLatin1(build::k_architecture));
        result.insert(QStringLiteral("package_versions"), QJsonArray{1});
        result.insert(QStringLiteral("format_versions"), QJsonArray{0, 1});
        print_json(result);
        return k_exit_success;
    }
    print_text(QStringLiteral("jorvelfile-verify %1\n"
                              "source commit: %2\n"
                              "source tree SHA-256: %3\n"
                              "source tree dirty: %4\n"
                              "target: %5\n"
                              "architecture: %6\n"
                              "package versions: 1\n"
                              "format versions: 0 (explicit legacy opt-in), 1\n")
                   .arg(QString::fromLatin1(build::k_version), QString::fromLatin1(build::k_source_commit_text),
                        QString::fromLatin1(build::k_source_tree_sha256_text),
                        QString::fromLatin1(build::k_source_tree_dirty_text), QString::fromLatin1(build::k_target),
                        QString::fromLatin1(build::k_architecture)));
    return k_exit_success;
}

void print_result(const QString& command, const PackageInfo& info, bool json) {
    if (!json) {
        // An export result states what it proves, one check per line, in
        // place of the ": ok" line.
        if (info.content_only) {
            print_text(
                jf::verification::verified_export_details_text().replace(QStringLiteral("; "), QStringLiteral("\n")) +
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
    return k_exit_success;
}

// Also the alias "verify", which prints the word typed.
int verify_package_command(const QString& command, const CommandArguments& parsed) {
    const KeyFile key = VaultVerification::load_key_file(require_value(parsed, QStringLiteral("--key-file")));
    const PackageInfo info = VaultVerification::verify_package(
        parsed.positional.at(0), key, parsed.flags.contains(QStringLiteral("--allow-legacy-v0")));
    print_result(command, info, parsed.flags.contains(QStringLiteral("--json")));
    return k_exit_success;
}

int verify_export_command(const QString& command, const CommandArguments& parsed) {
    const KeyFile key = VaultVerification::load_export_key_file(require_value(parsed, QStringLiteral("--key-file")));
    print_result(command, VaultVerification::verify_export(parsed.positional.at(0), key),
                 parsed.flags.contains(QStringLiteral("--json")));
    return k_exit_success;
}

int decrypt_export_command(const QString& command, const CommandArguments& parsed) {
    const KeyFile key = VaultVerification::load_export_key_file(require_value(parsed, QStringLiteral("--key-file")));
    // Only once the export key loaded: a broken key file is reported first.
    const QString output = require_value(parsed, QStringLiteral("--output"));
    print_result(command, VaultVerification::decrypt_export(parsed.positional.at(0), key, output),
                 parsed.flags.contains(QStringLiteral("--json")));
    return k_exit_success;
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
    return k_exit_success;
}

int encrypt_command(const QString& command, const CommandArguments& parsed) {
    jf::verification::EncryptRequest request;
    request.input_path = parsed.positional.at(0);
    request.output_path = require_value(parsed, QStringLiteral("--output"));
    request.overwrite = parsed.flags.contains(QStringLiteral("--overwrite"));
    const KeyFile key = VaultVerification::load_key_file(require_value(parsed, QStringLiteral("--key-file")));
    print_result(command, VaultVerification::encrypt(request, key), parsed.flags.contains(QStringLiteral("--json")));
    return k_exit_success;
}

int assemble_capture_command(const QString& command, const CommandArguments& parsed) {
    jf::verification::CaptureAssemblyRequest request;
    request.manifest_path = require_value(parsed, QStringLiteral("--manifest"));
    request.chunks_directory = require_value(parsed, QStringLiteral("--chunks"));
    request.output_path = require_value(parsed, QStringLiteral("--output"));
    request.overwrite = parsed.flags.contains(QStringLiteral("--overwrite"));
    print_result(command, VaultVerification::assemble_capture(request),
                 parsed.flags.contains(QStringLiteral("--json")));
    return k_exit_success;
}

using CommandHandler = int (*)(const QString& command, const CommandArguments& parsed);

// The handler of a command that may need libsodium (a random draw or a key
// wrap), with libsodium initialised before it makes anything: libsodium ends
// the process, without a word, when its random source fails, its own
// start-up draws included. Started inside an operation, that would come after
// the workspace and the staged output exist, and both would stay behind.
template <CommandHandler handler>
int with_libsodium(const QString& command, const CommandArguments& parsed) {
    VaultVerification::initialize_libsodium();
    return handler(command, parsed);
}

// One row a command: its word, in the order words are compared, its
// positional count, its flags and valued options, and the handler that runs
// once the arguments passed the grammar.
struct CommandSpec {
    const char* word;
    int positionals;
    QSet<QString> flags;
    QSet<QString> valued;
    CommandHandler handler;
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
        {"verify-package", 1, {json, legacy}, {key_file}, with_libsodium<verify_package_command>},
        {"verify", 1, {json, legacy}, {key_file}, with_libsodium<verify_package_command>},
        {"verify-export", 1, {json}, {key_file}, verify_export_command},
        {"decrypt-export", 1, {json}, {key_file, output}, decrypt_export_command},
        {"decrypt", 1, {json, overwrite, legacy}, {key_file, output}, with_libsodium<decrypt_command>},
        {"encrypt", 1, {json, overwrite}, {key_file, output}, with_libsodium<encrypt_command>},
        {"run-test-vectors",
         0,
         {json, legacy, QStringLiteral("--export")},
         {QStringLiteral("--vectors")},
         with_libsodium<run_test_vectors_command>},
        {"assemble-capture",
         0,
         {json, overwrite},
         {QStringLiteral("--manifest"), QStringLiteral("--chunks"), output},
         assemble_capture_command},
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

// Every argument as the operating system passed it, decoded from UTF-8. A
// leading U+FEFF is a character of the argument (a file name may begin with
// it), not a byte-order mark to drop.
QString decode_argument(const char* argument) {
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(argument));
}

QStringList argument_list(int argc, char** argv) {
    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i) {
        arguments.append(decode_argument(argv[i]));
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

} // namespace jf::verification::cli

namespace {

// The tool never runs an event loop, so the application object gets a
// dispatcher that holds nothing: the stock one opens an eventfd in every
// run, one descriptor fewer for the workspace, the output's directory and the
// files a command must hold at once.
class IdleEventDispatcher final : public QAbstractEventDispatcher {
public:
    bool processEvents(QEventLoop::ProcessEventsFlags) override { return false; }
    void registerSocketNotifier(QSocketNotifier*) override {}
    void unregisterSocketNotifier(QSocketNotifier*) override {}
    void registerTimer(int, qint64, Qt::TimerType, QObject*) override {}
    bool unregisterTimer(int) override { return false; }
    bool unregisterTimers(QObject*) override { return false; }
    QList<TimerInfo> registeredTimers(QObject*) const override { return {}; }
    int remainingTime(int) override { return -1; }
    void wakeUp() override {}
    void interrupt() override {}
};

} // namespace

int main(int argc, char** argv) {
    namespace cli = jf::verification::cli;

    // Before anything reaches libcrypto: the tool reads no configuration
    // file, and OpenSSL's (OPENSSL_CONF or the system's) could change the
    // default properties or load provider modules. Should this fail, the
    // library stays unusable and the first digest reports its own failure.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    // Write errors on the standard streams are not reported, and a reader
    // that went away must not kill the run before it cleans up.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a write beyond the file-size limit: it fails with EFBIG, and
    // the ordinary error path removes the workspace and the hidden output.
    std::signal(SIGXFSZ, SIG_IGN);
    // The process holds raw keys and plaintext: no core file, and no other
    // process of the same user may attach to it or read its memory.
    const struct rlimit no_core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    jf::verification::install_interrupt_handlers();

    // The application object strips the arguments it claims (such as
    // "-qmljsdebugger") out of argv in place; the grammar must see every one,
    // so the list is taken first and the object gets a copy it may edit.
    const QStringList arguments = cli::argument_list(argc, argv);
    int application_argc = argc;
    std::vector<char*> application_argv(argv, argv + argc);
    application_argv.push_back(nullptr);
    // Owned by the application object from here on.
    QCoreApplication::setEventDispatcher(new IdleEventDispatcher);
    QCoreApplication application(application_argc, application_argv.data());

    const bool json = arguments.contains(QStringLiteral("--json"));
    try {
        if (!cli::arguments_round_trip(argc, argv, arguments)) {
            cli::invocation(QStringLiteral("Arguments must be valid text in the locale's encoding (UTF-8)."));
        }
        return cli::finish(cli::run(arguments));
    } catch (const jf::verification::VerificationError& error) {
        cli::print_error(arguments, json, error.category(), error.what());
        return cli::finish(jf::verification::error_category_exit_code(error.category()));
    } catch (const std::exception& error) {
        // Any other exception ends the run as an I/O failure: that category's
        // name and status.
        constexpr jf::verification::ErrorCategory category = jf::verification::ErrorCategory::IoFailed;
        cli::print_error(arguments, json, category, error.what());
        return cli::finish(jf::verification::error_category_exit_code(category));
    }
}
