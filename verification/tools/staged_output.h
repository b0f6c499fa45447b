#pragma once

// File primitives shared by the engine and report writing: a descriptor
// owner, complete writes and reads, and the owner-only save file that is
// published by one rename.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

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

private:
    int fd_ = -1;
};

// Writes every byte, retrying short writes and EINTR; false on any failure.
bool write_all(int fd, const char* data, std::size_t size);
// Reads until `capacity` bytes or the end; -1 on a read error (EINTR retried).
std::int64_t read_fully(int fd, char* data, std::size_t capacity);

// Where decrypted chunks go: an open, writable descriptor written without any
// user-space buffer, so no copy of the plaintext outlives its chunk. A null
// pointer means verification only.
struct PlaintextOutput {
    int descriptor = -1;
};

// An owner-only file that grows under a hidden name in its destination's
// directory and becomes visible only when published, by a rename: either over
// the destination (a link there is replaced, never followed) or never
// replacing anything. Until published it is removed on destruction.
class StagedOutput {
public:
    StagedOutput() = default;
    ~StagedOutput();
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    // `destination` is made absolute against the current directory (links
    // not resolved); the file is created as <its directory>/<prefix>XXXXXX
    // with O_EXCL, O_NOFOLLOW and mode 0600.
    bool create(const QString& destination, const char* prefix);
    // Owner read and write only, whatever the umask.
    bool restrict_permissions();
    const PlaintextOutput& output() const { return output_; }
    bool write_all(const char* data, std::size_t size);
    bool sync();
    // Close and rename over the destination.
    bool publish_replacing();
    // Close and rename only when the destination does not exist; where the
    // file system refuses that, link and unlink. Never copies.
    bool publish_without_replacing();
    // Removes the unpublished file; true when nothing of it remains.
    bool remove();

private:
    bool close_descriptor();
    QByteArray destination_;
    QByteArray path_;
    PlaintextOutput output_;
};

} // namespace jf::verification
