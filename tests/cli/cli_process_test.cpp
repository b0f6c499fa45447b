// The process around the commands: a reader that went away, signals during a
// long load, and an OpenSSL configuration in the environment. The built
// executable runs as a child whose streams and signal dispositions the test
// sets itself, so nothing is inherited from whatever started the test.
#include "cli_harness.h"
#include "crc32.h"
#include "package_builder.h"
#include "test_files.h"
#include "writer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using jfv_test::Child;
using jfv_test::exited;
using jfv_test::json_error;
using jfv_test::killed_by;

const QByteArray k_interrupted = "Interrupted by a signal.\n";

using jfv_test::Descriptor;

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
        Child child(row.arguments, {.out_fd = row.closed_is_stdout ? pipe.get() : other.get(),
                                    .err_fd = row.closed_is_stdout ? other.get() : pipe.get()});
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.wait(), exited(row.status));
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

    const auto result =
        jfv_test::run_cli({QStringLiteral("inspect"), package}, {QStringLiteral("OPENSSL_CONF=") + config});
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

// What the load has left in its workspace so far: the chunk files by name,
// and the snapshot as the workspace file other than a chunk that the child
// holds open.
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
bool stop_in_phase(Child& child, const QString& tmp, Phase phase, qint64 package_bytes) {
    const auto reached = [&] {
        const Workspace seen = look(child.pid(), tmp);
        return phase == Phase::Copying     ? seen.snapshot_bytes > 0
               : phase == Phase::FirstRead ? seen.snapshot_bytes == package_bytes
                                           : seen.chunk_files > 0;
    };
    return child.wait_until(reached) && child.stop() && in_phase(look(child.pid(), tmp), phase, package_bytes);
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
            QStringList arguments{QStringLiteral("inspect"), path()};
            if (row.json) {
                arguments.append(QStringLiteral("--json"));
            }
            Child child(arguments);
            ASSERT_TRUE(child.started());
            caught = stop_in_phase(child, guard.tmp(), row.phase, size_);
            child.signal(row.signal_number);
            child.resume();
            const jfv_test::Exit exit = child.wait();
            EXPECT_EQ(guard.leftovers().join(QStringLiteral(", ")).toStdString(), "");
            if (caught) {
                EXPECT_EQ(exit, killed_by(row.signal_number));
                EXPECT_EQ(child.out(), row.json ? json_error("inspect", "io_failed") : "");
                EXPECT_EQ(child.err(), row.json ? "" : k_interrupted);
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
    Child child({QStringLiteral("inspect"), path()}, {.ignored_signals = {SIGHUP}});
    ASSERT_TRUE(child.started());
    // Wherever the signal lands, even after the load, the run must complete.
    stop_in_phase(child, guard.tmp(), Phase::Copying, size_);
    child.signal(SIGHUP);
    child.resume();
    EXPECT_EQ(child.wait(), exited(0));
    EXPECT_EQ(child.out(), "inspect: ok\n");
    EXPECT_EQ(child.err(), "");
}

} // namespace
