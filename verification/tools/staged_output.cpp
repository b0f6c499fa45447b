// File primitives shared by the engine and report writing: the descriptor
// owner, complete writes and reads, and the owner-only staged file.

#include "staged_output.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jf::verification {

void Descriptor::reset(int fd) noexcept {
    // Any descriptor already held is closed before the new one is taken; reset() with no argument
    // only closes and leaves -1.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write with bytes still left is treated as failure, so the loop cannot spin
        // without progress.
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::int64_t read_fully(int fd, char* data, std::size_t capacity) {
    std::size_t filled = 0;
    while (filled < capacity) {
        const ssize_t read = ::read(fd, data + filled, capacity - filled);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            return -1;
        }
        // End of file ends the loop early: a 30-byte file read with capacity 100 returns 30.
        if (read == 0) {
            break;
        }
        filled += static_cast<std::size_t>(read);
    }
    return static_cast<std::int64_t>(filled);
}

StagedOutput::~StagedOutput() { (void)remove(); }

bool StagedOutput::create(const QString& destination, const char* prefix) {
    // An empty path or one ending in a slash names no file.
    if (destination.isEmpty() || destination.endsWith(QLatin1Char('/')) || !path_.isEmpty()) {
        return false;
    }
    // Staging in the destination's own directory keeps the later rename within one file system;
    // from /home/x, "out.bin" becomes /home/x/out.bin and the staged name /home/x/<prefix>XXXXXX.
    const QString absolute = QFileInfo(destination).absoluteFilePath();
    const qsizetype slash = absolute.lastIndexOf(QLatin1Char('/'));
    if (slash < 0 || slash + 1 == absolute.size()) {
        return false;
    }
    destination_ = QFile::encodeName(absolute);
    QByteArray name = QFile::encodeName(absolute.left(slash)) + '/' + prefix + "XXXXXX";
    // mkostemp creates with O_CREAT|O_EXCL, which never follows a link planted
    // at the name, and mode 0600.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Cleared so a failed create leaves the object as it was and create can be tried again.
        destination_.clear();
        return false;
    }
    path_ = name;
    output_.descriptor = fd;
    return true;
}

bool StagedOutput::restrict_permissions() {
    return output_.descriptor >= 0 && ::fchmod(output_.descriptor, S_IRUSR | S_IWUSR) == 0;
}

bool StagedOutput::write_all(const char* data, std::size_t size) {
    return jf::verification::write_all(output_.descriptor, data, size);
}

bool StagedOutput::sync() { return output_.descriptor >= 0 && ::fsync(output_.descriptor) == 0; }

bool StagedOutput::close_descriptor() {
    if (output_.descriptor < 0) {
        return false;
    }
    // close reports deferred write errors on some file systems.
    const int result = ::close(output_.descriptor);
    // Marked closed whatever close returned, so remove() and the destructor never close this
    // number again.
    output_.descriptor = -1;
    return result == 0;
}

bool StagedOutput::publish_replacing() {
    // When the rename fails, path_ is kept, so the destructor still removes the staged file.
    if (path_.isEmpty() || !close_descriptor() || ::rename(path_.constData(), destination_.constData()) != 0) {
        return false;
    }
    path_.clear();
    return true;
}

bool StagedOutput::publish_without_replacing() {
    if (path_.isEmpty() || !close_descriptor()) {
        return false;
    }
    if (::renameat2(AT_FDCWD, path_.constData(), AT_FDCWD, destination_.constData(), RENAME_NOREPLACE) == 0) {
        path_.clear();
        return true;
    }
    // Only these errors mean the call or the flag is unsupported; EEXIST and any other error fail
    // here and keep the staged file for removal.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return false;
    }
    // link fails when the destination exists, so it never replaces either.
    if (::link(path_.constData(), destination_.constData()) != 0) {
        return false;
    }
    (void)::unlink(path_.constData());
    path_.clear();
    return true;
}

bool StagedOutput::remove() {
    if (output_.descriptor >= 0) {
        ::close(output_.descriptor);
        output_.descriptor = -1;
    }
    if (path_.isEmpty()) {
        return true;
    }
    // ENOENT counts as already gone; on any other failure path_ is kept so a later call tries
    // again.
    if (::unlink(path_.constData()) != 0 && errno != ENOENT) {
        return false;
    }
    path_.clear();
    return true;
}

} // namespace jf::verification
