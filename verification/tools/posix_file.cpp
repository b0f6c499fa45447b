// The file layer shared by the engine and report writing: the descriptor and
// listing owners, hidden names, complete writes and reads, output locations,
// the owner-only staged file, the publication sequence and the directory lock.

#include "posix_file.h"

#include "interruption.h"
#include "secret_cleanup.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

namespace jf::verification {

void Descriptor::reset(int fd) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Directory::Directory(int fd) noexcept : listing_(::fdopendir(fd)) {
    if (listing_ == nullptr && fd >= 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
}

Directory::Directory(Descriptor& fd) noexcept : listing_(::fdopendir(fd.get())) {
    if (listing_ != nullptr) {
        (void)fd.release();
    }
}

Directory::~Directory() {
    if (listing_ != nullptr) {
        ::closedir(listing_);
    }
}

const char* Directory::next() noexcept {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing_);
        if (entry == nullptr) {
            return nullptr;
        }
        const char* name = entry->d_name;
        const bool dot_or_dot_dot = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
        if (!dot_or_dot_dot) {
            return name;
        }
    }
}

QByteArray unique_name(const char* prefix, const char* suffix) {
    static constexpr char k_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        return {};
    }
    QByteArray name(prefix);
    for (const unsigned char byte : random) {
        name.append(k_alphabet[byte % (sizeof k_alphabet - 1)]);
    }
    name.append(suffix);
    return name;
}

int create_unique_file(int directory, const char* prefix, const char* suffix, QByteArray& name) {
    for (int attempt = 0; attempt < k_unique_name_attempts; ++attempt) {
        const QByteArray candidate = unique_name(prefix, suffix);
        if (candidate.isEmpty()) {
            return -1;
        }
        const int fd = ::openat(directory, candidate.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            name = candidate;
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void Writeback::appended(int fd, std::size_t size) noexcept {
    end_ += static_cast<std::int64_t>(size);
    if (end_ - started_ < k_window_bytes) {
        return;
    }
    // Failures are ignored: this only asks for writeback earlier.
    (void)::sync_file_range(fd, started_, end_ - started_, SYNC_FILE_RANGE_WRITE);
    started_ = end_;
}

std::int64_t read_fully(int fd, char* data, std::size_t capacity, Interruption interruption) {
    std::size_t filled = 0;
    while (filled < capacity) {
        if (interruption == Interruption::Checked) {
            fail_if_interrupted();
        }
        const ssize_t read = ::read(fd, data + filled, capacity - filled);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            return -1;
        }
        if (read == 0) {
            break;
        }
        filled += static_cast<std::size_t>(read);
    }
    return static_cast<std::int64_t>(filled);
}

OutputLocation::OutputLocation(const QString& path) : text_(path), path_(QFile::encodeName(path)) {
    split();
    if (path_.isEmpty()) {
        return;
    }
    // O_PATH needs no read permission on the directory, only search: a
    // directory the caller may write and search but not list still works,
    // as it would for a plain open of the path.
    directory_ =
        std::make_shared<const Descriptor>(::open(directory_part_.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

OutputLocation::OutputLocation(const QString& path, const OutputLocation& sibling)
    : text_(path), path_(QFile::encodeName(path)) {
    split();
    if (!path_.isEmpty() && directory_part_ == sibling.directory_part_) {
        directory_ = sibling.directory_;
    } else if (!path_.isEmpty()) {
        directory_ =
            std::make_shared<const Descriptor>(::open(directory_part_.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
}

void OutputLocation::split() {
    const qsizetype slash = path_.lastIndexOf('/');
    last_ = path_.mid(slash + 1);
    directory_part_ = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path_.left(slash);
    if (!last_.isEmpty() && last_ != "." && last_ != "..") {
        name_ = last_;
    }
}

bool OutputLocation::name_too_long() const noexcept { return name_.size() > NAME_MAX; }

bool OutputLocation::status(struct stat& result) const {
    if (!directory_open()) {
        return false;
    }
    // "d/" is the directory itself; "." and ".." resolve from it as the
    // kernel resolves them in the whole path.
    return last_.isEmpty() ? ::fstat(directory(), &result) == 0
                           : ::fstatat(directory(), last_.constData(), &result, AT_SYMLINK_NOFOLLOW) == 0;
}

bool OutputLocation::replaceable() const {
    struct stat existing {};
    if (!names_file() || !status(existing)) {
        return true;
    }
    return ::faccessat(directory(), name_.constData(), W_OK, AT_EACCESS) == 0;
}

int OutputLocation::open_for_reading() const {
    if (!directory_open() || !names_file()) {
        return -1;
    }
    return ::openat(directory(), name_.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

StagedOutput::~StagedOutput() { (void)remove(); }

bool StagedOutput::create(const char* prefix) {
    if (!location_.directory_open() || !location_.names_file() || !name_.isEmpty()) {
        return false;
    }
    output_.descriptor = create_unique_file(location_.directory(), prefix, "", name_);
    return output_.descriptor >= 0;
}

bool StagedOutput::restrict_permissions() {
    return output_.descriptor >= 0 && ::fchmod(output_.descriptor, S_IRUSR | S_IWUSR) == 0;
}

bool StagedOutput::sync() {
    if (output_.descriptor < 0 || ::fsync(output_.descriptor) != 0 || ::fstat(output_.descriptor, &synced_) != 0) {
        return false;
    }
    // close reports deferred write errors on some file systems.
    const int result = ::close(output_.descriptor);
    output_.descriptor = -1;
    synced_ok_ = result == 0;
    return synced_ok_;
}

bool StagedOutput::publish_replacing() {
    if (name_.isEmpty() || !synced_ok_ ||
        ::renameat(location_.directory(), name_.constData(), location_.directory(), location_.name().constData()) !=
            0) {
        return false;
    }
    name_.clear();
    return true;
}

bool StagedOutput::publish_without_replacing() {
    if (name_.isEmpty() || !synced_ok_) {
        return false;
    }
    const int directory = location_.directory();
    const char* destination = location_.name().constData();
    if (::renameat2(directory, name_.constData(), directory, destination, RENAME_NOREPLACE) == 0) {
        name_.clear();
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return false;
    }
    // linkat fails when the destination exists, so it never replaces either.
    if (::linkat(directory, name_.constData(), directory, destination, 0) != 0) {
        return false;
    }
    if (::unlinkat(directory, name_.constData(), 0) != 0) {
        // Success would leave a hidden second name of the output beside it:
        // withdraw the link just made and let the caller's cleanup remove
        // the hidden file.
        (void)::unlinkat(directory, destination, 0);
        errno = EIO;
        return false;
    }
    name_.clear();
    return true;
}

bool StagedOutput::remove() {
    if (output_.descriptor >= 0) {
        ::close(output_.descriptor);
        output_.descriptor = -1;
    }
    if (name_.isEmpty()) {
        return true;
    }
    const bool removed = ::unlinkat(location_.directory(), name_.constData(), 0) == 0 || errno == ENOENT;
    name_.clear();
    return removed;
}

namespace {

[[noreturn]] void raise(const PublicationFailure& failure) {
    throw VerificationError(failure.category, failure.message.toStdString());
}

} // namespace

void Publication::guarded(const std::function<void()>& step) {
    try {
        step();
    } catch (...) {
        // A partial output that cannot be removed is reported where the
        // caller asks for it, even at the price of the error that ended the
        // work.
        if (!staged_.remove() && steps_.remove) {
            raise(*steps_.remove);
        }
        throw;
    }
}

void Publication::stage(const Write& write) {
    const OutputLocation& location = staged_.location();
    if (location.name_too_long() || (steps_.writable_target_only && !location.replaceable()) ||
        !staged_.create(steps_.prefix)) {
        raise(steps_.create);
    }
    guarded([&] {
        const auto restrict_permissions = [&] {
            if (!staged_.restrict_permissions()) {
                raise(steps_.restrict);
            }
        };
        if (steps_.restrict_order == PublicationSteps::Restrict::BeforeWrite) {
            restrict_permissions();
            write(staged_.output());
        } else {
            write(staged_.output());
            restrict_permissions();
        }
        if (!staged_.sync()) {
            raise(steps_.sync);
        }
    });
}

void Publication::publish() {
    guarded([&] {
        pass_point_of_no_return();
        if (steps_.replace ? staged_.publish_replacing() : staged_.publish_without_replacing()) {
            return;
        }
        if (!steps_.replace && steps_.exists && errno == EEXIST) {
            raise(*steps_.exists);
        }
        raise(steps_.publish);
    });
}

namespace {

// The pause between two tries of a lock another run holds: short beside a
// run's publication, long enough to cost nothing while it waits. A signal
// ends it early (EINTR), so an interrupted wait ends at once.
void pause_before_retry() noexcept {
    constexpr long k_retry_nanoseconds = 20L * 1000 * 1000;
    const timespec pause{0, k_retry_nanoseconds};
    (void)::nanosleep(&pause, nullptr);
}

bool same_file(const struct stat& one, const struct stat& other) noexcept {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

} // namespace

// The end of a wait on CLOCK_MONOTONIC, which no change of the wall clock
// moves. The wait tests it between tries instead of arming a signal: a
// caller's blocked SIGALRM would make a signal-bound wait endless, and the
// caller's own timer must fire on time.
class DirectoryLock::Deadline {
public:
    explicit Deadline(int seconds) noexcept {
        set_ = ::clock_gettime(CLOCK_MONOTONIC, &end_) == 0;
        end_.tv_sec += seconds;
    }
    // False, with errno set, when the clock could not be read.
    bool set() const noexcept { return set_; }
    bool passed() const noexcept {
        timespec now{};
        return ::clock_gettime(CLOCK_MONOTONIC, &now) != 0 || now.tv_sec > end_.tv_sec ||
               (now.tv_sec == end_.tv_sec && now.tv_nsec >= end_.tv_nsec);
    }

private:
    bool set_ = false;
    timespec end_{};
};

DirectoryLock::~DirectoryLock() { release(); }

bool DirectoryLock::acquire(int directory, const QByteArray& name, const Deadline& deadline, Foreign foreign) {
    directory_ = directory;
    name_ = name;
    for (;;) {
        fail_if_interrupted();
        if (!open_file()) {
            return foreign == Foreign::Skipped && errno == EACCES;
        }
        if (!check_file()) {
            return false;
        }
        const Wait waited = wait_for_lock(deadline);
        if (waited != Wait::Held) {
            return waited == Wait::Unlockable;
        }
        // The run before removed the file, or something replaced it, while
        // this one waited: its lock then guards nothing, so take the file
        // that stands at the name now.
        if (still_named()) {
            owned_ = true;
            return true;
        }
        descriptor_.reset();
        if (deadline.passed()) {
            errno = ETIMEDOUT;
            return false;
        }
    }
}

bool DirectoryLock::open_file() {
    // Opened for writing, as a network file system's exclusive lock wants;
    // never written. O_NOFOLLOW and O_NONBLOCK: a link planted at the name is
    // never followed, a FIFO never waited on, and neither is taken for the
    // lock.
    constexpr int k_flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    do {
        descriptor_.reset(::openat(directory_, name_.constData(), k_flags, S_IRUSR | S_IWUSR));
        if (descriptor_.get() >= 0) {
            return true;
        }
    } while (errno == EINTR);
    return false;
}

bool DirectoryLock::check_file() {
    if (::fstat(descriptor_.get(), &locked_) != 0) {
        const int error = errno;
        discard();
        errno = error;
        return false;
    }
    // Anything else stands at the name for a reason of its own: this run's
    // removal would take it away.
    if (!S_ISREG(locked_.st_mode) || locked_.st_size != 0) {
        descriptor_.reset();
        errno = EEXIST;
        return false;
    }
    return true;
}

DirectoryLock::Wait DirectoryLock::wait_for_lock(const Deadline& deadline) {
    while (::flock(descriptor_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            // No run can hold this file's lock, so removing it takes
            // nothing from anyone and leaves nothing behind.
            const int error = errno;
            owned_ = true;
            release();
            errno = error;
            return error == ENOLCK || error == EOPNOTSUPP ? Wait::Unlockable : Wait::Failed;
        }
        // A run interrupted while it waits publishes nothing.
        fail_if_interrupted();
        if (deadline.passed()) {
            descriptor_.reset();
            errno = ETIMEDOUT;
            return Wait::Failed;
        }
        pause_before_retry();
    }
    return Wait::Held;
}

bool DirectoryLock::still_named() const noexcept {
    struct stat named {};
    return ::fstatat(directory_, name_.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, locked_);
}

void DirectoryLock::discard() noexcept {
    const int error = errno;
    if (descriptor_.get() >= 0 && twice([&] { return ::fstat(descriptor_.get(), &locked_) == 0; })) {
        owned_ = ::flock(descriptor_.get(), LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR);
    }
    release();
    errno = error;
}

void DirectoryLock::release() noexcept {
    const int error = errno;
    // Removed before it is unlocked: a run that waits on it then finds the
    // name gone, and never holds a lock on a file no longer there.
    if (owned_ && descriptor_.get() >= 0) {
        (void)twice([&] { return remove_named(); });
    }
    owned_ = false;
    descriptor_.reset();
    errno = error;
}

bool DirectoryLock::remove_named() const noexcept {
    struct stat named {};
    if (::fstatat(directory_, name_.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    return !same_file(named, locked_) || ::unlinkat(directory_, name_.constData(), 0) == 0 || errno == ENOENT;
}

bool SetLock::acquire(const OutputLocation& location, const char* stem) {
    const DirectoryLock::Deadline deadline(DirectoryLock::k_wait_seconds);
    if (!deadline.set()) {
        return false;
    }
    const QByteArray own = QByteArray(stem) + '.' + QByteArray::number(::geteuid()) + ".lock";
    if (!own_.acquire(location.directory(), own, deadline, DirectoryLock::Foreign::Fails)) {
        return false;
    }
    // Another user's file here limits only whom this run is kept apart from:
    // its own user's runs all wait for the lock above.
    if (!shared_.acquire(location.directory(), QByteArray(stem) + ".lock", deadline, DirectoryLock::Foreign::Skipped)) {
        own_.release();
        return false;
    }
    return true;
}

GuardedBytes::~GuardedBytes() { secure_cleanse(bytes_); }

BoundedInput::BoundedInput(const QString& path, InputRules rules) : rules_(std::move(rules)) {
    open(AT_FDCWD, QFile::encodeName(path));
}

BoundedInput::BoundedInput(int directory, const QByteArray& name, InputRules rules) : rules_(std::move(rules)) {
    open(directory, name);
}

void BoundedInput::open(int directory, const QByteArray& name) {
    const auto within = [this](const struct stat& status) {
        return status.st_size >= rules_.minimum && status.st_size <= rules_.maximum;
    };
    if (rules_.look) {
        struct stat status {};
        if (::fstatat(directory, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            (rules_.look_at_size && !within(status))) {
            raise(*rules_.look);
        }
    }
    // O_NONBLOCK unless asked to wait: a FIFO must fail the type test, not
    // block the open until a writer appears. It changes nothing for a
    // regular file.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (rules_.follow_link ? 0 : O_NOFOLLOW) |
                      (rules_.wait_for_writer ? 0 : O_NONBLOCK);
    descriptor_.reset(directory == AT_FDCWD ? ::open(name.constData(), flags)
                                            : ::openat(directory, name.constData(), flags));
    if (descriptor_.get() < 0) {
        raise(errno == ELOOP && rules_.link ? *rules_.link : rules_.open);
    }
    if (::fstat(descriptor_.get(), &status_) != 0 ||
        (rules_.regular_only ? !S_ISREG(status_.st_mode) : S_ISDIR(status_.st_mode))) {
        raise(rules_.type);
    }
    if (rules_.shared && (status_.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        raise(*rules_.shared);
    }
    if (S_ISREG(status_.st_mode) && !within(status_)) {
        raise(rules_.size);
    }
}

GuardedBytes BoundedInput::read() {
    constexpr std::int64_t k_unsized_block = 65536;
    const std::int64_t limit = rules_.maximum + 1;
    GuardedBytes result;
    QByteArray& bytes = result.bytes_;
    // One byte more than the file's size: a read that fills it shows a file
    // that grew since it was measured.
    bytes = QByteArray(
        static_cast<qsizetype>(std::min(limit, S_ISREG(status_.st_mode) ? status_.st_size + 1 : k_unsized_block)),
        Qt::Uninitialized);
    std::int64_t filled = 0;
    for (;;) {
        const std::int64_t got = read_fully(descriptor_.get(), bytes.data() + filled,
                                            static_cast<std::size_t>(bytes.size() - filled), rules_.interruption);
        if (got < 0) {
            bytes.truncate(static_cast<qsizetype>(filled));
            raise(rules_.read);
        }
        filled += got;
        if (filled < bytes.size() || bytes.size() >= limit) {
            break;
        }
        // Grown by hand: the old storage is wiped before it is freed.
        QByteArray larger(static_cast<qsizetype>(std::min(limit, 2 * static_cast<std::int64_t>(bytes.size()))),
                          Qt::Uninitialized);
        std::memcpy(larger.data(), bytes.constData(), static_cast<std::size_t>(filled));
        secure_cleanse(bytes);
        bytes = std::move(larger);
    }
    // Shrinking keeps the storage, so the wipe reaches every byte read.
    bytes.truncate(static_cast<qsizetype>(filled));
    if (filled > rules_.maximum) {
        raise(rules_.size);
    }
    if (filled < rules_.minimum) {
        raise(rules_.short_read ? *rules_.short_read : rules_.size);
    }
    return result;
}

GuardedBytes read_bounded(const QString& path, InputRules rules) { return BoundedInput(path, std::move(rules)).read(); }

GuardedBytes read_bounded(int directory, const QByteArray& name, InputRules rules) {
    return BoundedInput(directory, name, std::move(rules)).read();
}

} // namespace jf::verification
