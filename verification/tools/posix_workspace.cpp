// The private temporary directory held by its descriptor.

#include "posix_workspace.h"

#include <QFile>

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jf::verification {

namespace {

bool empty_directory(Descriptor& directory, const std::vector<QByteArray>& made);

// Removes the entry `name` of the directory open as `directory`, never
// following a link. The unlink is tried whatever the look at the entry said,
// so a failed look costs nothing; only a directory (by that look, or by the
// unlink's EISDIR) is opened with O_NOFOLLOW, emptied and removed. True when
// the entry is gone.
bool remove_entry(int directory, const char* name) {
    struct stat status {};
    const bool looks_like_directory = ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                      S_ISDIR(status.st_mode);
    if (!looks_like_directory) {
        if (::unlinkat(directory, name, 0) == 0 || errno == ENOENT) {
            return true;
        }
        if (errno != EISDIR) {
            return false;
        }
    }
    Descriptor below(::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below.get() < 0) {
        return errno == ENOENT;
    }
    return empty_directory(below, {}) && (::unlinkat(directory, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

bool remove_entry_retried(int directory, const char* name) {
    return twice([&] { return remove_entry(directory, name); });
}

// The files the workspace made, by name, for when it cannot be listed.
bool remove_made(int directory, const std::vector<QByteArray>& made) {
    bool removed = true;
    for (const QByteArray& name : made) {
        removed = remove_entry_retried(directory, name.constData()) && removed;
    }
    return removed;
}

// Removes every entry below the directory open on `directory`, never
// following a link. The descriptor is taken over and closed. The listing
// reads through it, so emptying a workspace needs no descriptor beyond the
// one the run already holds, even when a run failed for want of one. The
// listing's open is made once more when it fails; when no listing can be
// had, or reading it fails, the names in `made` are removed instead. True
// when every removal tried succeeded; whatever no listing showed is found by
// the caller's removal of the directory itself.
bool empty_directory(Descriptor& directory, const std::vector<QByteArray>& made) {
    const int fd = directory.get();
    // A listing that fails to open leaves the descriptor with `directory`,
    // so the second open, and the removal by name, still have it.
    std::optional<Directory> listing;
    if (!twice([&] { return listing.emplace(directory).is_open(); })) {
        const bool emptied = remove_made(fd, made);
        directory.reset();
        return emptied;
    }
    bool emptied = true;
    while (const char* name = listing->next()) {
        emptied = remove_entry_retried(fd, name) && emptied;
    }
    if (errno != 0) {
        emptied = remove_made(fd, made) && emptied;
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

int Workspace::create_file(const QByteArray& name, int flags) {
    const int fd = ::openat(directory_.get(), name.constData(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        made_.push_back(name);
    }
    return fd;
}

bool Workspace::remove() {
    if (!valid()) {
        return true;
    }
    bool removed = empty_directory(directory_, made_);
    made_.clear();
    // Removed by name only while the name still is this directory; a link
    // put in its place is never followed (AT_REMOVEDIR refuses one anyway).
    // The temporary directory is opened again for this, in the place of the
    // workspace's descriptor just closed: should its path now lead
    // elsewhere, the identity test finds no workspace of ours there.
    // Each of the three calls is made once more when it fails.
    const QByteArray parent = QFile::encodeName(parent_);
    Descriptor parent_directory;
    const auto open_parent = [&] {
        parent_directory.reset(::open(parent.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        return parent_directory.get() >= 0;
    };
    struct stat at_name {};
    const auto look = [&] {
        return ::fstatat(parent_directory.get(), name_.constData(), &at_name, AT_SYMLINK_NOFOLLOW) == 0;
    };
    const auto remove_name = [&] { return ::unlinkat(parent_directory.get(), name_.constData(), AT_REMOVEDIR) == 0; };
    if (removed && twice(open_parent) && twice(look) && S_ISDIR(at_name.st_mode) && at_name.st_dev == device_ &&
        at_name.st_ino == inode_) {
        removed = twice(remove_name);
    } else {
        removed = false;
    }
    name_.clear();
    parent_.clear();
    return removed;
}

} // namespace jf::verification
