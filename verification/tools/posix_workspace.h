#pragma once

// A private temporary directory held by its descriptor. The directory is
// opened once right after it is made and checked on that descriptor; from
// then on every entry is created, opened, listed and removed through it. Its
// name in the temporary directory is never looked up again except to remove
// it, and only while it is still the same directory: a directory that another
// user renamed away and replaced with a link is neither written through nor
// emptied through that link.

#include "posix_file.h"

#include <QByteArray>
#include <QString>

#include <vector>

#include <sys/types.h>

namespace jf::verification {

class Workspace {
public:
    Workspace() noexcept = default;
    // Removes what is left, as remove() does.
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Makes <parent>/<prefix>XXXXXX with mode 0700 and opens it without
    // following a link; it must be a directory owned by the effective user
    // with mode exactly 0700. False when any of this fails; a directory made
    // here is removed again, by name only while it is still the empty
    // directory made, and through its descriptor once the checks show it is
    // ours.
    bool create(const QString& parent, const char* prefix);
    bool valid() const noexcept { return directory_.get() >= 0; }
    int descriptor() const noexcept { return directory_.get(); }
    // The path it was made at, for display and tests only: nothing is opened
    // by it.
    const QString& path() const noexcept { return path_; }

    // Opens the entry `name` with `flags` (O_CREAT, O_NOFOLLOW and O_CLOEXEC
    // added) and mode 0600, and remembers the name once the open succeeded:
    // a workspace that cannot be listed when it goes still removes by name
    // every file it made. The descriptor, or -1.
    int create_file(const QByteArray& name, int flags);

    // Empties the directory through its descriptor and closes that, then
    // removes it from the temporary directory when the name there still is
    // this directory: never more descriptors open than while it was in use.
    // Each call that fails is made once more. True when nothing of it
    // remains.
    bool remove();

private:
    QString parent_;
    Descriptor directory_;
    QByteArray name_;
    QString path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // Names of the files create_file made.
    std::vector<QByteArray> made_;
};

// A file of a workspace that lives only as long as the work that needs it
// (the package snapshot): <prefix>XXXXXX<suffix>, created with O_EXCL and
// mode 0600 through the workspace's descriptor, open for reading and writing,
// and closed and removed from the workspace when it goes, on every path out.
// The workspace outlives it.
class WorkspaceFile {
public:
    WorkspaceFile(const Workspace& workspace, const char* prefix, const char* suffix);
    ~WorkspaceFile();
    WorkspaceFile(const WorkspaceFile&) = delete;
    WorkspaceFile& operator=(const WorkspaceFile&) = delete;

    bool created() const noexcept { return descriptor_.get() >= 0; }
    int descriptor() const noexcept { return descriptor_.get(); }

private:
    int directory_;
    QByteArray name_;
    Descriptor descriptor_;
};

} // namespace jf::verification
