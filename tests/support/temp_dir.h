#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>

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

    // Entries left in tmp(), for tests that check it before the end.
    QStringList leftovers() const;

private:
    std::unique_ptr<QTemporaryDir> root_;
    QByteArray previous_tmpdir_;
    bool had_tmpdir_ = false;
};

QByteArray read_file(const QString& path);
void write_file(const QString& path, const QByteArray& bytes, int mode = 0600);
QString data_path(const QString& relative);

} // namespace jfv_test
