/*
 * Implements the shared test helpers. TempDirGuard makes a QTemporaryDir with "tmp" and "work"
 * subdirectories, points TMPDIR at "tmp" while it lives, and on destruction reports anything left
 * there as a test failure before restoring TMPDIR. The free functions read, write and inspect
 * files, reporting problems as gtest failures. They also hash bytes and files with SHA-256 and
 * generate the fixture plaintext from each byte's position, so a piece filled at any offset
 * matches the same range of the whole.
 */
#include "test_files.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace jfv_test {

TempDirGuard::TempDirGuard() {
    root_ = std::make_unique<QTemporaryDir>();
    // Both subdirectories are made before TMPDIR is redirected, so tmp() already exists when code
    // under test first looks it up.
    EXPECT_TRUE(root_->isValid());
    QDir(root_->path()).mkpath(QStringLiteral("tmp"));
    QDir(root_->path()).mkpath(QStringLiteral("work"));
    // Presence and value are saved separately because an unset TMPDIR must be unset again, not set
    // to an empty value.
    had_tmpdir_ = qEnvironmentVariableIsSet("TMPDIR");
    previous_tmpdir_ = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp()));
}

TempDirGuard::~TempDirGuard() {
    const QStringList left = leftovers();
    // Leftovers are checked while TMPDIR still points at tmp(). The failure message lists every
    // remaining name joined by ", ".
    EXPECT_TRUE(left.isEmpty()) << "left in TMPDIR: " << left.join(QStringLiteral(", ")).toStdString();
    if (had_tmpdir_) {
        qputenv("TMPDIR", previous_tmpdir_);
    } else {
        qunsetenv("TMPDIR");
    }
    // Workspaces are made owner-only; make sure the tree can be removed.
    QProcess::execute(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("u+rwx"), root_->path()});
}

QString TempDirGuard::tmp() const { return root_->path() + QStringLiteral("/tmp"); }
QString TempDirGuard::work() const { return root_->path() + QStringLiteral("/work"); }
QString TempDirGuard::work_path(const QString& name) const { return work() + QLatin1Char('/') + name; }

// The three chmod calls run in order and stop at the first failure because of the &&. 01777 makes
// tmp() writable by all users with the sticky bit set.
bool TempDirGuard::open_to_other_users() const {
    return ::chmod(QFile::encodeName(root_->path()).constData(), 0755) == 0 &&
           ::chmod(QFile::encodeName(work()).constData(), 0755) == 0 &&
           ::chmod(QFile::encodeName(tmp()).constData(), 01777) == 0;
}

QStringList TempDirGuard::leftovers() const {
    // The Hidden and System filters make dotfiles, sockets and dangling links count as leftovers
    // too.
    return QDir(tmp()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    return file.readAll();
}

void write_file(const QString& path, const QByteArray& bytes, int mode) {
    QFile file(path);
    // ASSERT_* returns from this void function on failure, so a file that cannot be opened or
    // fully written never gets its mode changed.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
    // The mode is set by path after closing, so the final bits are exactly `mode` even when the
    // file already existed or the umask would narrow them.
    file.close();
    ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
}

QString data_path(const QString& relative) { return QStringLiteral(JFV_TEST_DATA_DIR) + QLatin1Char('/') + relative; }

QString fixture(const QString& relative) { return data_path(QStringLiteral("independent/") + relative); }

std::optional<struct stat> lstat_of(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

int mode_of(const QString& path) {
    const std::optional<struct stat> status = lstat_of(path);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so a regular file with st_mode 0100600 gives 0600.
    return status ? static_cast<int>(status->st_mode & 07777) : -1;
}

QStringList entries(const QString& directory) {
    QStringList names =
        QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

QString sha256_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

void fill_fixture_plaintext(std::uint64_t offset, char* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        // Each byte depends only on its absolute position. For example, offset 10 and i 0 give (10
        // * 131 + 7) % 256 = 1317 % 256 = 37, the same value fixture_plaintext(11) holds at index
        // 10.
        data[i] = static_cast<char>(((offset + i) * 131 + 7) % 256);
    }
}

QByteArray fixture_plaintext(std::uint64_t size) {
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    fill_fixture_plaintext(0, bytes.data(), static_cast<std::size_t>(size));
    return bytes;
}

QString sha256_of_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData(QIODevice*) reads the open file in blocks, so a large file is never held in memory
    // at once.
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace jfv_test
