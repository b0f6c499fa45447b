// Plaintext output inside the engine: a write that fails after part of the
// plaintext reached the private file or the save file leaves no file behind
// and the old target as it was, and the engine's file digest.

#include "engine_test_support.h"
#include "secret_cleanup.h"
#include "test_files.h"
#include "vault_internal.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jv = jf::verification;
using jv::ErrorCategory;

namespace {

using jfv_test::fixture;

using jfv_test::entries;
using jfv_test::lstat_of;

// The hook is process-wide; every test leaves it unlimited again.
class WriteBudget {
public:
    explicit WriteBudget(std::int64_t bytes) { jv::secret_cleanup_test::set_plaintext_write_budget(bytes); }
    ~WriteBudget() { jv::secret_cleanup_test::set_plaintext_write_budget(-1); }
    WriteBudget(const WriteBudget&) = delete;
    WriteBudget& operator=(const WriteBudget&) = delete;
};

TEST(VaultOutput, WriteFailurePartWayLeavesNoFileAndTheOldTarget) {
    jfv_test::TempDirGuard guard;
    const QString key_path = guard.work_path(QStringLiteral("direct.json"));
    jfv_test::write_file(key_path, jfv_test::read_file(fixture(QStringLiteral("keys/direct.json"))), 0600);
    const jv::KeyFile key = jv::VaultVerification::load_key_file(key_path);
    const QString package = fixture(QStringLiteral("packages/direct-three-chunks.jfv"));
    const QByteArray plaintext = jfv_test::read_file(fixture(QStringLiteral("plaintext/three-chunks.bin")));
    const QByteArray old_content = "old plaintext\n";
    const QString out = guard.work_path(QStringLiteral("out"));
    const QString output = out + QStringLiteral("/plain.bin");

    // Chunks of 1024, 1024 and 552 bytes: a budget of 1024 lets the first
    // chunk reach the file and refuses the second; 2600 is exactly enough,
    // which shows the budget counts what was really written.
    const struct {
        const char* name;
        bool overwrite;
        bool existing;
        std::int64_t budget;
    } rows[] = {
        {"private file", false, false, 1024},
        {"save file, new target", true, false, 1024},
        {"save file over a file", true, true, 1024},
        {"private file, budget met", false, false, 2600},
        {"save file over a file, budget met", true, true, 2600},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(out).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out));
        if (row.existing) {
            jfv_test::write_file(output, old_content, 0644);
        }
        const auto old = lstat_of(output);
        const WriteBudget budget(row.budget);
        if (row.budget < plaintext.size()) {
            EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt(package, key, output, row.overwrite, false),
                                  ErrorCategory::IoFailed, "Could not write plaintext output.");
            if (row.existing) {
                const auto now = lstat_of(output);
                ASSERT_TRUE(now.has_value());
                EXPECT_EQ(now->st_ino, old->st_ino);
                EXPECT_EQ(now->st_mode & 07777, 0644u);
                EXPECT_EQ(jfv_test::read_file(output), old_content);
                EXPECT_EQ(entries(out), QStringList{QStringLiteral("plain.bin")});
            } else {
                EXPECT_EQ(entries(out), QStringList());
            }
        } else {
            const jv::PackageInfo info = jv::VaultVerification::decrypt(package, key, output, row.overwrite, false);
            EXPECT_EQ(info.plaintext_sha256.toStdString(),
                      QCryptographicHash::hash(plaintext, QCryptographicHash::Sha256).toHex().toStdString());
            EXPECT_TRUE(jfv_test::read_file(output) == plaintext);
            EXPECT_EQ(entries(out), QStringList{QStringLiteral("plain.bin")});
        }
        EXPECT_EQ(guard.leftovers(), QStringList());
    }
}

// Writeback is only asked for: a descriptor that refuses it (a pipe) is
// written as before, and a file gets every byte, through empty writes and
// windows that end mid-write. The sizes cross several 8 MiB windows.
TEST(VaultOutput, PlaintextWritesStartWritebackWithoutChangingWhatIsWritten) {
    jfv_test::TempDirGuard guard;
    const std::size_t sizes[] = {0, 5 * 1024 * 1024, 0, 4 * 1024 * 1024, 1, 9 * 1024 * 1024 + 3, 8 * 1024 * 1024, 7};
    std::size_t total = 0;
    for (const std::size_t size : sizes) {
        total += size;
    }
    QByteArray data(static_cast<qsizetype>(total), Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i * 7919) >> 5);
    }
    const auto write_each = [&](const jv::OutputDescriptor& output) {
        std::size_t offset = 0;
        for (const std::size_t size : sizes) {
            jv::write_plaintext_or_fail(&output, data.constData() + offset, size);
            offset += size;
        }
    };

    const QString path = guard.work_path(QStringLiteral("plain.bin"));
    {
        jv::OutputDescriptor file;
        const jv::Descriptor owner(
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_GE(owner.get(), 0);
        file.descriptor = owner.get();
        write_each(file);
        EXPECT_EQ(::fsync(owner.get()), 0);
    }
    EXPECT_TRUE(jfv_test::read_file(path) == data);

    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    QByteArray piped;
    std::thread reader([&] {
        char block[65536];
        for (ssize_t got; (got = ::read(ends[0], block, sizeof block)) > 0;) {
            piped.append(block, got);
        }
    });
    jv::OutputDescriptor pipe;
    pipe.descriptor = ends[1];
    write_each(pipe);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_TRUE(piped == data);
    EXPECT_EQ(guard.leftovers(), QStringList());
}

TEST(VaultOutput, Sha256File) {
    jfv_test::TempDirGuard guard;
    // Crosses the 65536-byte read blocks, with a short last block.
    QByteArray large(2 * 65536 + 7, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>((i * 131) >> 3);
    }
    const QString empty = guard.work_path(QStringLiteral("empty.bin"));
    const QString abc = guard.work_path(QStringLiteral("abc.txt"));
    const QString big = guard.work_path(QStringLiteral("large.bin"));
    const QString link = guard.work_path(QStringLiteral("link.bin"));
    jfv_test::write_file(empty, QByteArray());
    jfv_test::write_file(abc, "abc");
    jfv_test::write_file(big, large);
    ASSERT_TRUE(QFile::link(abc, link));

    const struct {
        QString path;
        std::string digest;
    } rows[] = {
        {empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Links are followed.
        {link, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {big, QCryptographicHash::hash(large, QCryptographicHash::Sha256).toHex().toStdString()},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(jv::sha256_file(row.path).toStdString(), row.digest) << row.path.toStdString();
    }
    EXPECT_ENGINE_FAILURE(jv::sha256_file(guard.work_path(QStringLiteral("missing.bin"))), ErrorCategory::IoFailed,
                          "Could not open file for SHA-256.");
}

// The digest covers every byte up to the real end of the file, also where
// the size known beforehand says nothing: a pipe (read as /dev/fd/N), or a
// kernel file that reports size 0.
TEST(VaultOutput, Sha256FileReadsToTheEndOfAnyFile) {
    jfv_test::TempDirGuard guard;
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const QByteArray piped = "hello\n";
    ASSERT_EQ(::write(ends[1], piped.constData(), static_cast<std::size_t>(piped.size())), piped.size());
    ::close(ends[1]);
    const QString pipe_path = QStringLiteral("/dev/fd/%1").arg(ends[0]);
    EXPECT_EQ(jv::sha256_file(pipe_path).toStdString(),
              "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
    ::close(ends[0]);

    QByteArray version;
    const int fd = ::open("/proc/version", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char block[4096];
    for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) {
        version.append(block, got);
    }
    ::close(fd);
    ASSERT_FALSE(version.isEmpty());
    EXPECT_EQ(jv::sha256_file(QStringLiteral("/proc/version")).toStdString(),
              QCryptographicHash::hash(version, QCryptographicHash::Sha256).toHex().toStdString());
}

} // namespace
