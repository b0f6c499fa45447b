#pragma once

// A private scratch directory for the fuzz targets that hand the engine a file
// path (a package, a chunks directory, an output): created owner-only once
// under TMPDIR, removed at exit.

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace jfv_fuzz {

inline QByteArray make_scratch_dir() {
    QByteArray path = QFile::encodeName(QDir::tempPath()) + "/jfv-fuzz-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return path;
}

inline void remove_scratch_dir();

inline const QByteArray& scratch_dir() {
    static const QByteArray dir = make_scratch_dir();
    // Registered after `dir` is built, so it runs before `dir` is destroyed.
    static const bool removed_at_exit = (std::atexit(remove_scratch_dir), true);
    (void)removed_at_exit;
    return dir;
}

inline void remove_scratch_dir() { QDir(QFile::decodeName(scratch_dir())).removeRecursively(); }

inline QByteArray scratch_path(const char* name) { return scratch_dir() + '/' + name; }

// Writes `size` bytes with mode 0600 whatever the umask. Aborts on failure,
// since a harness that cannot write its input would test nothing.
inline void write_private_file(const QByteArray& path, const void* data, std::size_t size) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        std::perror("open");
        std::abort();
    }
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n <= 0) {
            std::perror("write");
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace jfv_fuzz
