// The process around the commands: a reader that went away, signals during a
// long load, and an OpenSSL configuration in the environment. The built
// executable runs as a child whose streams and signal dispositions the test
// sets itself, so nothing is inherited from whatever started the test.
#include "crc32.h"
#include "package_builder.h"
#include "temp_dir.h"
#include "writer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

const QByteArray k_interrupted = "Interrupted by a signal.\n";

QByteArray json_error(const QByteArray& command, const QByteArray& category) {
    return "{\"command\":\"" + command + "\",\"error_category\":\"" + category +
           "\",\"ok\":false,\"schema_version\":1,\"tool_version\":\"" JFV_TOOL_VERSION "\"}\n";
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Descriptor open_output(const QString& path) {
    return Descriptor(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// A pipe whose reader is already gone: every write to it fails with EPIPE
// and, unless ignored, raises SIGPIPE.
Descriptor closed_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return Descriptor();
    }
    ::close(fds[0]);
    return Descriptor(fds[1]);
}

// Starts the executable with stdin from /dev/null, the given descriptors as
// stdout and stderr, and the default action for every signal under test,
// except SIGHUP when it is to be inherited as ignored.
pid_t spawn(const QStringList& arguments, int out, int err, bool hangup_ignored = false) {
    std::vector<std::string> storage{JFV_CLI_PATH};
    for (const QString& argument : arguments) {
        storage.push_back(QFile::encodeName(argument).toStdString());
    }
    std::vector<char*> argv;
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
        if (!(hangup_ignored && s == SIGHUP)) {
            sigaddset(&defaults, s);
        }
    }
    sigset_t unblocked;
    sigemptyset(&unblocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &unblocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    if (hangup_ignored) {
        ::sigaction(SIGHUP, &ignore, &previous);
    }
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    if (hangup_ignored) {
        ::sigaction(SIGHUP, &previous, nullptr);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    return spawned == 0 ? pid : -1;
}

struct Exit {
    bool exited = false;
    int status = -1;  // exit status, or the signal that ended the process
    friend bool operator==(const Exit&, const Exit&) = default;
};

std::ostream& operator<<(std::ostream& os, const Exit& exit) {
    return os << (exit.exited ? "exit status " : "killed by signal ") << exit.status;
}

Exit exited(int status) { return {true, status}; }
Exit killed_by(int signal_number) { return {false, signal_number}; }

// Reaps the child if it has ended; false while it runs.
bool reap(pid_t pid, Exit& exit, bool block) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (got != pid) {
        return false;
    }
    exit = WIFEXITED(status) ? exited(WEXITSTATUS(status)) : killed_by(WTERMSIG(status));
    return true;
}

Exit wait_for(pid_t pid, std::chrono::milliseconds timeout = 60s) {
    Exit exit;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(pid, exit, false)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            reap(pid, exit, true);
            ADD_FAILURE() << "process timed out";
            return {};
        }
        std::this_thread::sleep_for(1ms);
    }
    return exit;
}

// ---- A closed standard stream ----------------------------------------------

TEST(CliProcess, ResultIntoAClosedPipeKeepsTheStatus) {
    jfv_test::TempDirGuard guard;
    const QString package = guard.work_path(QStringLiteral("p.jfv"));
    engine_test::PackageBuilder::valid().write(package);
    const QString missing = guard.work_path(QStringLiteral("missing.jfv"));

    const struct {
        const char* name;
        QStringList arguments;
        bool closed_is_stdout;
        int status;
    } rows[] = {
        {"version text", {QStringLiteral("--version")}, true, 0},
        {"version JSON", {QStringLiteral("--version"), QStringLiteral("--json")}, true, 0},
        {"inspect result", {QStringLiteral("inspect"), package}, true, 0},
        {"JSON error result", {QStringLiteral("inspect"), missing, QStringLiteral("--json")}, true, 5},
        {"error message", {QStringLiteral("inspect"), missing}, false, 5},
        {"usage message", {}, false, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString other_path = guard.work_path(QStringLiteral("other"));
        const Descriptor pipe = closed_pipe();
        const Descriptor other = open_output(other_path);
        const pid_t pid = row.closed_is_stdout ? spawn(row.arguments, pipe.get(), other.get())
                                               : spawn(row.arguments, other.get(), pipe.get());
        ASSERT_GT(pid, 0);
        EXPECT_EQ(wait_for(pid), exited(row.status));
        EXPECT_EQ(jfv_test::read_file(other_path), "");
    }
}

// ---- OpenSSL's configuration ------------------------------------------------

TEST(CliProcess, OpenSslConfigurationIsNotRead) {
    jfv_test::TempDirGuard guard;
    const QString package = guard.work_path(QStringLiteral("p.jfv"));
    engine_test::PackageBuilder::valid().write(package);
    // Loaded, this asks every fetch for FIPS implementations, which the
    // default provider does not offer: SHA-256 could not even start.
    const QString config = guard.work_path(QStringLiteral("openssl.cnf"));
    jfv_test::write_file(config, "openssl_conf = openssl_init\n"
                                 "[openssl_init]\n"
                                 "alg_section = evp_properties\n"
                                 "[evp_properties]\n"
                                 "default_properties = fips=yes\n");

    const auto result = jfv_test::run_cli({QStringLiteral("inspect"), package}, {QStringLiteral("OPENSSL_CONF=") + config});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "inspect: ok\n");
    EXPECT_EQ(result.err, "");
}

// ---- Signals during a long load ---------------------------------------------

enum class Phase { Copying, FirstRead, WritingChunks };

constexpr int k_chunks = 8;
constexpr qint64 k_chunk_bytes = 33554432 + 16;

// A package of eight full 32 MiB chunks (about 268 MB), written straight to
// disk: the load copies, reads twice and writes chunk files long enough for
// the test to catch each phase.
class CliSignals : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = new QTemporaryDir();
        ASSERT_TRUE(directory_->isValid());
        QJsonObject manifest = engine_test::sample_manifest();
        manifest.insert(QStringLiteral("chunk_count"), k_chunks);
        manifest.insert(QStringLiteral("total_ciphertext_size"), k_chunks * k_chunk_bytes);
        manifest.insert(QStringLiteral("total_plaintext_size"), k_chunks * (k_chunk_bytes - 16));

        QByteArray block(1048576, Qt::Uninitialized);
        QRandomGenerator generator(8);
        generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        const QByteArray tail(16, 't');
        std::uint32_t crc = jorvel::jfv::k_crc32_preset;
        for (int i = 0; i < 32; ++i) {
            crc = jorvel::jfv::crc32_update(crc, block.constData(), static_cast<std::size_t>(block.size()));
        }
        crc = jorvel::jfv::crc32_finish(jorvel::jfv::crc32_update(crc, tail.constData(), 16));

        const engine_test::PackageBuilder layout =
            engine_test::PackageBuilder::valid(engine_test::compact_json(manifest), {});
        QList<jorvel::jfv::JfvArchiveWriteEntry> entries;
        const auto add = [&entries](const QString& name, std::uint64_t size, std::uint32_t entry_crc,
                                    jorvel::jfv::JfvArchiveEntryProducer producer) {
            jorvel::jfv::JfvArchiveWriteEntry entry;
            entry.name_utf8 = name.toUtf8();
            entry.uncompressed_size = size;
            entry.crc32 = entry_crc;
            entry.producer = std::move(producer);
            entries.append(entry);
        };
        for (const auto& [name, data] : layout.entries) {
            if (name == QLatin1String("manifest/tag.bin")) {
                for (int i = 0; i < k_chunks; ++i) {
                    add(engine_test::chunk_name(i), k_chunk_bytes, crc,
                        [block, tail](const jorvel::jfv::JfvArchiveChunkSink& sink, QString* error) {
                            for (int piece = 0; piece < 32; ++piece) {
                                if (!sink(block, error)) {
                                    return false;
                                }
                            }
                            return sink(tail, error);
                        });
                }
            }
            add(name, static_cast<std::uint64_t>(data.size()), jorvel::jfv::crc32(data),
                [data](const jorvel::jfv::JfvArchiveChunkSink& sink, QString* error) { return sink(data, error); });
        }
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        jorvel::jfv::JfvArchiveWriter::write(file, entries, engine_test::writer_limits());
        ASSERT_TRUE(file.flush());
        size_ = file.size();
    }

    static void TearDownTestSuite() {
        delete directory_;
        directory_ = nullptr;
    }

    static QString path() { return directory_->filePath(QStringLiteral("big.jfv")); }

    static QTemporaryDir* directory_;
    static qint64 size_;
};

QTemporaryDir* CliSignals::directory_ = nullptr;
qint64 CliSignals::size_ = 0;

// What the load has left in its workspace so far. The snapshot may be an
// unnamed file (O_TMPFILE), so it is found among the child's descriptors.
struct Workspace {
    bool exists = false;
    qint64 snapshot_bytes = -1;
    int chunk_files = 0;
};

bool is_chunk_file(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9]{16}\\z"));
    return pattern.match(name).hasMatch();
}

Workspace look(pid_t pid, const QString& tmp) {
    Workspace seen;
    const QStringList workspaces = QDir(tmp).entryList({QStringLiteral("jorvelfile-verify-*")}, QDir::Dirs);
    if (workspaces.isEmpty()) {
        return seen;
    }
    seen.exists = true;
    const QString workspace = tmp + QLatin1Char('/') + workspaces.first() + QLatin1Char('/');
    for (const QString& name : QDir(workspace).entryList(QDir::Files)) {
        seen.chunk_files += is_chunk_file(name) ? 1 : 0;
    }
    const QString descriptors = QStringLiteral("/proc/%1/fd/").arg(pid);
    for (const QString& fd : QDir(descriptors).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QByteArray link = QFile::encodeName(descriptors + fd);
        char buffer[4096];
        const ssize_t length = ::readlink(link.constData(), buffer, sizeof buffer);
        QString target = length > 0 ? QFile::decodeName(QByteArray(buffer, length)) : QString();
        if (!target.startsWith(workspace)) {
            continue;
        }
        target.remove(QStringLiteral(" (deleted)"));
        struct stat status {};
        if (!is_chunk_file(target.mid(workspace.size())) && ::stat(link.constData(), &status) == 0) {
            seen.snapshot_bytes = status.st_size;
        }
    }
    return seen;
}

bool in_phase(const Workspace& seen, Phase phase, qint64 package_bytes) {
    switch (phase) {
    case Phase::Copying: return seen.snapshot_bytes > 0 && seen.snapshot_bytes < package_bytes;
    case Phase::FirstRead: return seen.snapshot_bytes == package_bytes && seen.chunk_files == 0;
    case Phase::WritingChunks: return seen.chunk_files > 0 && seen.chunk_files < k_chunks;
    }
    return false;
}

// Lets the child run until the workspace shows the phase, or one of the
// phases after it, then stops it there.
bool stop_in_phase(pid_t pid, const QString& tmp, Phase phase, qint64 package_bytes) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const Workspace seen = look(pid, tmp);
        const bool reached = phase == Phase::Copying       ? seen.snapshot_bytes > 0
                             : phase == Phase::FirstRead   ? seen.snapshot_bytes == package_bytes
                                                           : seen.chunk_files > 0;
        // WNOWAIT: the child's end stays for wait_for to collect.
        siginfo_t info{};
        if (reached) {
            ::kill(pid, SIGSTOP);
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 ||
                info.si_code != CLD_STOPPED) {
                return false;
            }
            return in_phase(look(pid, tmp), phase, package_bytes);
        }
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return false;
        }
        std::this_thread::yield();
    }
    return false;
}

TEST_F(CliSignals, SignalDuringLoadRemovesTheWorkspaceAndKills) {
    const struct {
        const char* name;
        int signal_number;
        Phase phase;
        bool json;
    } rows[] = {
        {"SIGINT while copying", SIGINT, Phase::Copying, false},
        {"SIGTERM while copying, JSON", SIGTERM, Phase::Copying, true},
        {"SIGTERM while the container is validated", SIGTERM, Phase::FirstRead, false},
        {"SIGINT while chunk files are written", SIGINT, Phase::WritingChunks, false},
        {"SIGHUP while chunk files are written, JSON", SIGHUP, Phase::WritingChunks, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A busy machine can carry the child past a short phase before it is
        // stopped; every attempt must still leave TMPDIR empty.
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            jfv_test::TempDirGuard guard;
            const QString out_path = guard.work_path(QStringLiteral("out"));
            const QString err_path = guard.work_path(QStringLiteral("err"));
            QStringList arguments{QStringLiteral("inspect"), path()};
            if (row.json) {
                arguments.append(QStringLiteral("--json"));
            }
            pid_t pid = -1;
            {
                const Descriptor out = open_output(out_path);
                const Descriptor err = open_output(err_path);
                pid = spawn(arguments, out.get(), err.get());
            }
            ASSERT_GT(pid, 0);
            caught = stop_in_phase(pid, guard.tmp(), row.phase, size_);
            ::kill(pid, row.signal_number);
            ::kill(pid, SIGCONT);
            const Exit exit = wait_for(pid);
            EXPECT_EQ(guard.leftovers().join(QStringLiteral(", ")).toStdString(), "");
            if (caught) {
                EXPECT_EQ(exit, killed_by(row.signal_number));
                EXPECT_EQ(jfv_test::read_file(out_path), row.json ? json_error("inspect", "io_failed") : "");
                EXPECT_EQ(jfv_test::read_file(err_path), row.json ? "" : k_interrupted);
            } else {
                // Missed: the signal came late, or after the run had ended.
                EXPECT_TRUE(exit == killed_by(row.signal_number) || exit == exited(0)) << exit;
            }
        }
        EXPECT_TRUE(caught) << "the phase was never caught";
    }
}

// nohup and a non-interactive shell's background jobs start the tool with
// SIGHUP or SIGINT ignored; it must stay ignored.
TEST_F(CliSignals, InheritedIgnoredSignalStaysIgnored) {
    jfv_test::TempDirGuard guard;
    const QString out_path = guard.work_path(QStringLiteral("out"));
    const QString err_path = guard.work_path(QStringLiteral("err"));
    pid_t pid = -1;
    {
        const Descriptor out = open_output(out_path);
        const Descriptor err = open_output(err_path);
        pid = spawn({QStringLiteral("inspect"), path()}, out.get(), err.get(), true);
    }
    ASSERT_GT(pid, 0);
    // Wherever the signal lands, even after the load, the run must complete.
    stop_in_phase(pid, guard.tmp(), Phase::Copying, size_);
    ::kill(pid, SIGHUP);
    ::kill(pid, SIGCONT);
    EXPECT_EQ(wait_for(pid), exited(0));
    EXPECT_EQ(jfv_test::read_file(out_path), "inspect: ok\n");
    EXPECT_EQ(jfv_test::read_file(err_path), "");
}

} // namespace
