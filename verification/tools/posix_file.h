#pragma once

// The project's file layer, shared by the engine and report writing: a
// descriptor owner, a directory listing owner, hidden names, complete writes
// and reads, the place an output path names, the owner-only save file that is
// published by one rename, the one publication sequence every output goes
// through, and the directory locks a set of outputs is published under.

#include "verification_error_categories.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace jf::verification {

// Owns one file descriptor and closes it on every path out.
class Descriptor {
public:
    Descriptor() noexcept = default;
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    void reset(int fd = -1) noexcept;
    // Gives the descriptor up unclosed: to another owner, or to a close whose
    // result the caller checks.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Owns the listing of a directory read through its descriptor (fdopendir).
// The descriptor is taken over whether the listing opens or not, and closed
// with the listing on every path out; it stays usable for *at calls while the
// listing lives, so entries are looked at in the directory that is listed.
class Directory {
public:
    explicit Directory(int fd) noexcept;
    // Takes the descriptor over only when the listing opens; otherwise it is
    // left with the caller, who may still reach the entries it knows by name.
    explicit Directory(Descriptor& fd) noexcept;
    ~Directory();
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    // False when the descriptor could not be listed; errno says why.
    bool is_open() const noexcept { return listing_ != nullptr; }
    // The next name other than "." and ".."; null at the end, and on a read
    // error, which leaves errno set (it is 0 at the end).
    const char* next() noexcept;

private:
    DIR* listing_ = nullptr;
};

// How many names a creation draws before it gives up, a staged file, a
// workspace or a workspace file alike: a name already taken is drawn again.
inline constexpr int k_unique_name_attempts = 100;
// <prefix>, six random letters or digits, <suffix>: the name of a new hidden
// file or directory. Empty when the system has no randomness to give.
QByteArray unique_name(const char* prefix, const char* suffix = "");
// Creates a new file under a unique_name in the directory open as
// `directory`, with mode 0600, open for reading and writing. O_EXCL and
// O_NOFOLLOW: nothing planted at the name is followed or reused, and a name
// already taken is drawn again. The descriptor, with the name in `name`, or
// -1.
int create_unique_file(int directory, const char* prefix, const char* suffix, QByteArray& name);

// Writes every byte, retrying short writes and EINTR; false on any failure.
bool write_all(int fd, const char* data, std::size_t size);
// Whether a complete read tests for interruption before every read: a read
// blocked on a pipe returns when a signal arrives, and the test then raises
// "Interrupted by a signal." (see interruption.h).
enum class Interruption { Ignored, Checked };
// Reads until `capacity` bytes or the end; -1 on a read error (EINTR retried).
// A result below `capacity` means the end was reached.
std::int64_t read_fully(int fd, char* data, std::size_t capacity, Interruption interruption = Interruption::Ignored);

// Starts writeback of a file that grows only at its end, so its dirty pages
// do not pile up before the final fsync: the kernel throttles a writer that
// holds many dirty pages, and makes large writes wait longest. Each complete
// window is handed to writeback without waiting for it: waiting on the
// previous window made encryption slower on a busy disk. Advice only: a
// descriptor that refuses it (a pipe, a file system without it) is written
// as before, and the fsync alone still decides durability.
class Writeback {
public:
    // After `size` more bytes were written at the end of the file.
    void appended(int fd, std::size_t size) noexcept;

private:
    static constexpr std::int64_t k_window_bytes = 8 * 1024 * 1024;
    std::int64_t end_ = 0;
    // The end of what was last handed to writeback.
    std::int64_t started_ = 0;
};

// The write side of any staged output (decrypted plaintext, a package, a
// report file): an open, writable descriptor written without any user-space
// buffer, so no copy of what passes through outlives its chunk. Where an
// engine takes a pointer to one, null means verification only.
struct OutputDescriptor {
    int descriptor = -1;
    // Bookkeeping of the writes, not part of what the output is: writers
    // hold the output const.
    mutable Writeback writeback;
};

// The place an output path names: its parent directory as the path gives it
// (the text before the last '/', "/" for a name at the root, "." for a bare
// name), opened once, and its last component. The path is never cleaned as
// text: "link/../x" is looked up exactly as the kernel resolves it, and every
// later look, creation, publication and read-back goes through the one
// directory descriptor, so what was checked is what is written.
class OutputLocation {
public:
    // Opens the parent directory (following links in the directory part, as
    // any lookup of the path does). A missing parent is no error here: the
    // caller reports it with its message for an output that cannot be made.
    explicit OutputLocation(const QString& path);
    // Another name in the directory that `sibling` holds open, when `path`
    // gives the same directory part: a set of outputs that belong together
    // never lands in two directories, whatever a link in that part does.
    OutputLocation(const QString& path, const OutputLocation& sibling);
    OutputLocation(const OutputLocation&) = delete;
    OutputLocation& operator=(const OutputLocation&) = delete;

    // False for a path that names no file: empty, ending in '/', or with "."
    // or ".." as its last component.
    bool names_file() const noexcept { return !name_.isEmpty(); }
    // The last component is longer than the file system allows.
    bool name_too_long() const noexcept;
    bool directory_open() const noexcept { return directory_ && directory_->get() >= 0; }
    int directory() const noexcept { return directory_open() ? directory_->get() : -1; }
    const QByteArray& name() const noexcept { return name_; }
    // The whole path as given, in the file system's encoding and as text.
    const QByteArray& path() const noexcept { return path_; }
    const QString& text() const noexcept { return text_; }

    // lstat of what the whole path names, looked up through the directory
    // (for a path that names no file, the directory entry its last component
    // "", "." or ".." resolves to); false when nothing is there (or it cannot
    // be looked up).
    bool status(struct stat& result) const;
    // True when nothing exists at the name or the caller may write what does:
    // a save file renamed over a file the caller may not write would replace
    // it, which the caller could not have done itself.
    bool replaceable() const;
    // Opens the output for reading through the directory, never following a
    // link there and never waiting on a FIFO; -1 on failure.
    int open_for_reading() const;

private:
    void split();
    std::shared_ptr<const Descriptor> directory_;
    QString text_;
    QByteArray path_;
    QByteArray directory_part_;
    QByteArray last_;
    QByteArray name_;
};

// An owner-only file that grows under a hidden name in its destination's
// directory and becomes visible only when published, by a rename inside that
// directory: either over the destination (a link there is replaced, never
// followed) or never replacing anything. Until published it is removed on
// destruction. The location belongs to the caller and outlives the file.
class StagedOutput {
public:
    explicit StagedOutput(const OutputLocation& destination) : location_(destination) {}
    ~StagedOutput();
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    const OutputLocation& location() const noexcept { return location_; }

    // Creates <prefix>XXXXXX in the destination's directory with O_EXCL,
    // O_NOFOLLOW and mode 0600; false when the path names no file or the
    // directory is missing.
    bool create(const char* prefix);
    // Owner read and write only, whatever the umask.
    bool restrict_permissions();
    const OutputDescriptor& output() const { return output_; }
    // fsync, then close (which reports deferred write errors on some file
    // systems): only a file synced and closed cleanly is published. Closing
    // here means a set of staged files holds no descriptor while it waits.
    bool sync();
    // The staged file as it was synced (device, inode, size): what a
    // read-back of the published output must find.
    const struct stat& synced() const noexcept { return synced_; }
    // Renames over the destination.
    bool publish_replacing();
    // Renames only when the destination does not exist; where the file system
    // refuses that, links and unlinks. Never copies, never replaces. errno is
    // EEXIST when a file stood at the destination.
    bool publish_without_replacing();
    // Removes the unpublished file; true when nothing of it remains. A failed
    // removal is not tried again: the caller reports what is left.
    bool remove();

private:
    const OutputLocation& location_;
    QByteArray name_;
    OutputDescriptor output_;
    bool synced_ok_ = false;
    struct stat synced_ {};
};

// A failure as the caller reports it: its category and exact message.
struct PublicationFailure {
    ErrorCategory category;
    QString message;
};

// What one output does and says at each step of its publication. The file
// layer runs the steps; the caller names the output's words.
struct PublicationSteps {
    // The hidden name's prefix in the destination's directory.
    const char* prefix = nullptr;
    // Over the destination (the user asked to overwrite), or never replacing
    // a file that stands there.
    bool replace = false;
    // Refuse at creation an existing file the caller may not write: a rename
    // over it would replace what the caller could not have replaced itself.
    bool writable_target_only = false;
    // Permissions are restricted before the content is written, or after.
    enum class Restrict { BeforeWrite, AfterWrite } restrict_order = Restrict::BeforeWrite;
    // The hidden file cannot be made (also: a name the file system cannot
    // hold, or an unwritable target as above). Nothing is left to remove.
    PublicationFailure create;
    PublicationFailure restrict;
    // fsync, or the close after it.
    PublicationFailure sync;
    PublicationFailure publish;
    // Without replacing, a file stood at the name; unset: `publish`.
    std::optional<PublicationFailure> exists = std::nullopt;
    // Raised in place of the error that ended the work when the partial file
    // cannot be removed; unset: that error passes on all the same.
    std::optional<PublicationFailure> remove = std::nullopt;
};

// One output through the one sequence: create owner-only, restrict, write,
// sync, the point of no return, publish; on any failure after creation the
// hidden file is removed and the error passes on (or `remove` takes its
// place). Staging and publishing are apart so that a set of outputs can all
// be staged before the first is published. Until published the file is
// removed on destruction. The location belongs to the caller and outlives it.
class Publication {
public:
    // Writes the content to the staged file; raises the caller's own errors.
    using Write = std::function<void(const OutputDescriptor&)>;

    Publication(const OutputLocation& destination, PublicationSteps steps)
        : staged_(destination), steps_(std::move(steps)) {}
    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;

    // Create, restrict and write (in the steps' order), then sync and close.
    void stage(const Write& write);
    // The point of no return, then the rename. Passing that point again is
    // no test at all, so a set published back to back passes it only before
    // its first file.
    void publish();
    // The whole sequence for one output.
    void run(const Write& write) {
        stage(write);
        publish();
    }
    // The staged file as synced, for reading the published output back.
    const StagedOutput& staged() const noexcept { return staged_; }

private:
    // Runs a step; on any error removes the hidden file, then passes the
    // error on, or raises `remove` instead when the removal failed.
    void guarded(const std::function<void()>& step);
    StagedOutput staged_;
    PublicationSteps steps_;
};

// Makes a failed step of a removal once more: one transient failure (short
// of memory, an interrupted call) would otherwise leave a file behind. True
// when either try succeeded.
template <typename Step>
bool twice(const Step& step) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (step()) {
            return true;
        }
    }
    return false;
}

// An exclusive advisory lock (flock) on one hidden, empty, owner-only file
// in a directory, held while a run publishes a set of outputs there by one
// rename after another. Never the directory itself: anyone who can read a
// directory can lock it, and a caller that keeps two jobs apart by locking
// the directory (flock(1) around the tool) would wait for itself. Only a
// writer of the directory can create the file, and only its owner (or root)
// can open it. The holder removes the file before it unlocks, so a finished
// run leaves nothing; a run killed outright leaves an empty file that nobody
// holds, which blocks nobody. It binds only the runs that take it, and where
// a file system keeps such locks per host (a network file system), only
// those of this host.
class DirectoryLock {
public:
    // How long a run waits for other runs at most, for all its locks.
    static constexpr int k_wait_seconds = 60;
    // The one end of a run's waits.
    class Deadline;
    // What a file at the name that the caller may not open (another user's)
    // means: a failure, or a lock this run goes on without.
    enum class Foreign { Fails, Skipped };

    DirectoryLock() noexcept = default;
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    // Opens or creates the file `name` in the directory open as `directory`
    // and waits for its lock until the deadline; a signal recorded before or
    // during the wait raises "Interrupted by a signal.". True once held, with
    // Foreign::Skipped also when the file may not be opened (EACCES), and on
    // a file system without flock, where no run can lock anything: the set
    // is then published unlocked, as it always could be. False, with errno
    // set, when the wait passed the deadline (ETIMEDOUT), when anything but
    // an empty regular file stands at the name (a link, a FIFO, a directory,
    // a file with content: EEXIST), and on any other failure; a file this run
    // could remove as its holder is then removed.
    bool acquire(int directory, const QByteArray& name, const Deadline& deadline, Foreign foreign);
    // Removes the file (when held, or where it can carry no lock), then
    // closes it, which unlocks it. Done on destruction as well.
    void release() noexcept;

private:
    enum class Wait { Held, Unlockable, Failed };
    // Opens or creates the lock file.
    bool open_file();
    // The file opened is one this tool makes, empty and regular; notes what
    // it is, for the later looks at the name.
    bool check_file();
    // Tries the lock until it is held or the deadline passes.
    Wait wait_for_lock(const Deadline& deadline);
    // The name still holds the file this run locked.
    bool still_named() const noexcept;
    // Removes the file as its holder would, where this run can hold it at
    // once or nobody can lock it, then closes it: a failed run leaves no
    // file that only it could have removed.
    void discard() noexcept;
    // True once the name holds no longer the file this run locked.
    bool remove_named() const noexcept;
    Descriptor descriptor_;
    int directory_ = -1;
    QByteArray name_;
    // The file opened, as it was when opened.
    struct stat locked_ {};
    // The file may be removed: this run holds its lock, having found it still
    // the file at the name, or no run can lock it.
    bool owned_ = false;
};

// The locks a run holds over a set of outputs in one directory, so that
// concurrent sets land one after the other, never interleaved: first
// `<stem>.<uid>.lock` (the caller's effective user), then the shared
// `<stem>.lock`, always in that order, so no two runs each wait for the
// other. The first keeps one user's runs apart whatever stands at the shared
// name, which another user's file may hold, or stop holding, at any time;
// the second keeps apart the runs of all users who can open it. Another
// user's file at the shared name is skipped; at the caller's own name it is
// a failure.
class SetLock {
public:
    // Both, within one bound of DirectoryLock::k_wait_seconds; false, with
    // errno set, as DirectoryLock::acquire(), and then nothing is held.
    bool acquire(const OutputLocation& location, const char* stem);

private:
    // Released in reverse order: the shared one first.
    DirectoryLock own_;
    DirectoryLock shared_;
};

// ---- Bounded inputs ----------------------------------------------------------

// Bytes read from an input, in storage that is wiped when they go. The
// storage is the one the bytes were read into: no copy of them is left
// behind in a buffer that was grown or handed on.
class GuardedBytes {
public:
    GuardedBytes() noexcept = default;
    ~GuardedBytes();
    GuardedBytes(GuardedBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    GuardedBytes& operator=(GuardedBytes&&) = delete;
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    const QByteArray& bytes() const noexcept { return bytes_; }
    QByteArrayView view() const noexcept { return bytes_; }

private:
    friend class BoundedInput;
    QByteArray bytes_;
};

// What one input must be, and the caller's words for each check that refuses
// it. The checks run in the order of the members; every one after `look` is
// made on the open descriptor, so the file checked is the file read.
struct InputRules {
    // Looked at by its path first, a link there not followed: nothing there,
    // or not a regular file (a link included), and with `look_at_size` a size
    // outside the bounds as well. Unset: not looked at.
    std::optional<PublicationFailure> look = std::nullopt;
    bool look_at_size = false;
    // A link at the last component is followed, or refused by the open.
    bool follow_link = false;
    // The open waits for a FIFO's writer (an input that may be a pipe), or
    // opens it without waiting, so that the type test refuses it.
    bool wait_for_writer = false;
    PublicationFailure open;
    // The open met a link at the last component; unset: `open`.
    std::optional<PublicationFailure> link = std::nullopt;
    // Only a regular file, or anything but a directory. Also: the open file
    // cannot be queried.
    bool regular_only = true;
    PublicationFailure type;
    // Group or other permission bits set; unset: not tested.
    std::optional<PublicationFailure> shared = std::nullopt;
    // Bounds of a regular file's reported size, and of what is read from any
    // input: more than `maximum` bytes read means it grew.
    std::int64_t minimum = 1;
    std::int64_t maximum = 0;
    PublicationFailure size;
    // A read error.
    PublicationFailure read;
    // Fewer than `minimum` bytes read; unset: `size`.
    std::optional<PublicationFailure> short_read = std::nullopt;
    Interruption interruption = Interruption::Ignored;
};

// One input, opened and checked at construction and read by read(), so a
// caller can do its own work between the two. Every failure raises the
// rules' words for it.
class BoundedInput {
public:
    BoundedInput(const QString& path, InputRules rules);
    // The entry `name` of the directory open as `directory`.
    BoundedInput(int directory, const QByteArray& name, InputRules rules);
    BoundedInput(const BoundedInput&) = delete;
    BoundedInput& operator=(const BoundedInput&) = delete;

    // Reads to the end: a regular file into storage sized by its size, grown
    // only for a file that grew, and never past `maximum` + 1 bytes.
    GuardedBytes read();
    // Gives up the descriptor once its bytes are no longer needed.
    void close() noexcept { descriptor_.reset(); }

private:
    void open(int directory, const QByteArray& name);
    InputRules rules_;
    Descriptor descriptor_;
    struct stat status_ {};
};

// Opens, checks and reads in one step.
GuardedBytes read_bounded(const QString& path, InputRules rules);
GuardedBytes read_bounded(int directory, const QByteArray& name, InputRules rules);

} // namespace jf::verification
