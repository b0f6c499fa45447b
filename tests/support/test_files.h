#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

class QTemporaryDir;

namespace jfv_test {

// Points TMPDIR at a fresh directory for the test's lifetime and fails the
// test if anything is left in it afterwards: operations must clean up on every
// path, success or failure.
class TempDirGuard {
public:
    TempDirGuard();
    ~TempDirGuard();
    TempDirGuard(const TempDirGuard&) = delete;
    TempDirGuard& operator=(const TempDirGuard&) = delete;

    // The directory TMPDIR points at (must be empty at the end).
    QString tmp() const;
    // A separate scratch directory for the test's own inputs and outputs.
    QString work() const;
    QString work_path(const QString& name) const;

    // Lets another user (a run as nobody) reach work() and make its own
    // files in tmp(), sticky as /tmp is; false when a mode could not be set.
    bool open_to_other_users() const;

    // Entries left in tmp(), for tests that check it before the end.
    QStringList leftovers() const;

private:
    std::unique_ptr<QTemporaryDir> root_;
    QByteArray previous_tmpdir_;
    bool had_tmpdir_ = false;
};

// ---- Files ------------------------------------------------------------------
// What the tests look at in the files an operation made, read or left.

// The whole file; a file that cannot be read fails the test and gives empty.
QByteArray read_file(const QString& path);
// Creates or truncates the file and sets `mode` exactly, whatever the umask.
void write_file(const QString& path, const QByteArray& bytes, int mode = 0600);
QString data_path(const QString& relative);
// A file of the independent implementation's fixtures, under data/independent.
QString fixture(const QString& relative);

// The path itself, a link not followed; nothing when there is no such entry.
std::optional<struct stat> lstat_of(const QString& path);
// The permission bits of the path itself, or -1 when there is no such entry.
int mode_of(const QString& path);
// The names in a directory, sorted, hidden ones included, without "." and "..".
QStringList entries(const QString& directory);

// Lower-case hex SHA-256 of bytes, and of a file's content read in blocks
// (empty when the file cannot be read), as text like the engine's digests.
QString sha256_hex(const QByteArray& bytes);
QString sha256_of_file(const QString& path);

// ---- Generated plaintext ----------------------------------------------------
// The rule the independent fixtures state for an input too large to ship,
// "byte i is (i * 131 + 7) mod 256", also the tests' plaintext of any size.
// The fill writes bytes [offset, offset + length) of it into `data`, for a
// plaintext streamed in pieces.
void fill_fixture_plaintext(std::uint64_t offset, char* data, std::size_t length);
QByteArray fixture_plaintext(std::uint64_t size);

} // namespace jfv_test
