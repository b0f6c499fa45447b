// The private temporary directory held by its descriptor.

#include "posix_workspace.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jf::verification {

namespace {

// Removes every entry below the directory open on `directory`, never
// following a link: subdirectories are opened relative to their parent with
// O_NOFOLLOW. The descriptor is taken over and closed. The listing reads
// through it, so emptying a workspace needs no descriptor beyond the one the
// run already holds, even when a run failed for want of one. True when the
// directory is empty afterwards.
bool empty_directory(int directory) {
    Directory listing(directory);
    if (!listing.is_open()) {
        return false;
    }
    bool emptied = true;
    while (const char* name = listing.next()) {
        struct stat status {};
        if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            emptied = emptied && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            const int below = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (below < 0 || !empty_directory(below) || ::unlinkat(directory, name, AT_REMOVEDIR) != 0) {
                emptied = false;
            }
        } else if (::unlinkat(directory, name, 0) != 0 && errno != ENOENT) {
            emptied = false;
        }
    }
    return emptied;
}

} // namespace

Workspace::~Workspace() { (void)remove(); }

bool Workspace::create(const QString& parent, const char* prefix) {
    if (valid() || parent.isEmpty()) {
        return false;
    }
    // The temporary directory itself may be reached through links, as any
    // use of TMPDIR is; only the workspace's own name is never followed. No
    // descriptor of the temporary directory is held, so a run needs no more
    // descriptors than one for the workspace.
    const QByteArray root = QFile::encodeName(parent) + '/';
    for (int attempt = 0; attempt < k_unique_name_attempts; ++attempt) {
        const QByteArray name = unique_name(prefix, "");
        if (name.isEmpty()) {
            break;
        }
        const QByteArray path = root + name;
        if (::mkdir(path.constData(), S_IRWXU) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            break;
        }
        directory_.reset(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (directory_.get() < 0 || ::fstat(directory_.get(), &status) != 0) {
            // Out of descriptors, most often. The name is removed again only
            // while it is an empty directory, as the one just made is: rmdir
            // refuses a link and a directory with anything in it.
            directory_.reset();
            (void)::rmdir(path.constData());
            break;
        }
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
            // Whatever is at the name now is not ours: it is left alone.
            directory_.reset();
            break;
        }
        name_ = name;
        parent_ = parent;
        path_ = parent + QLatin1Char('/') + QFile::decodeName(name);
        device_ = status.st_dev;
        inode_ = status.st_ino;
        if ((status.st_mode & 07777) != S_IRWXU) {
            // Ours, but open to others (or not to us): never used.
            (void)remove();
            return false;
        }
        return true;
    }
    return false;
}

WorkspaceFile::WorkspaceFile(const Workspace& workspace, const char* prefix, const char* suffix)
    : directory_(workspace.descriptor()) {
    if (workspace.valid()) {
        descriptor_.reset(create_unique_file(directory_, prefix, suffix, name_));
    }
}

WorkspaceFile::~WorkspaceFile() {
    descriptor_.reset();
    if (!name_.isEmpty()) {
        (void)::unlinkat(directory_, name_.constData(), 0);
    }
}

bool Workspace::remove() {
    if (!valid()) {
        return true;
    }
    bool removed = empty_directory(directory_.release());
    // Removed by name only while the name still is this directory; a link
    // put in its place is never followed (AT_REMOVEDIR refuses one anyway).
    // The temporary directory is opened again for this, in the place of the
    // workspace's descriptor just closed: should its path now lead
    // elsewhere, the identity test finds no workspace of ours there.
    const Descriptor parent_directory(::open(QFile::encodeName(parent_).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat at_name {};
    if (removed && parent_directory.get() >= 0 &&
        ::fstatat(parent_directory.get(), name_.constData(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(at_name.st_mode) && at_name.st_dev == device_ && at_name.st_ino == inode_) {
        removed = ::unlinkat(parent_directory.get(), name_.constData(), AT_REMOVEDIR) == 0;
    } else {
        removed = false;
    }
    name_.clear();
    parent_.clear();
    return removed;
}

} // namespace jf::verification
