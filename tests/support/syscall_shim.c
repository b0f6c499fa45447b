/* Preloaded into the tool by tests to hold a system call at an exact step of a
 * run: deliver a signal to the process just before or after one call, or make
 * calls fail with a chosen errno. Deterministic where racing a child from
 * outside is not. Configured through the environment, read at each call:
 *
 *   JFV_SHIM_SIGNAL=<number>  JFV_SHIM_SIGNAL_AT=<call>:<before|after>[:<name>],...
 *       raises the signal once at each step, in order: at the first call that
 *       matches a step after the step before it was reached;
 *   JFV_SHIM_FAIL=<call>[:<name>],...  JFV_SHIM_FAIL_ERRNO=<number>,...
 *   JFV_SHIM_FAIL_TIMES=<n>,... (default 1; 0 fails every matching call)
 *   JFV_SHIM_FAIL_SKIP=<n>,... (default 0: lets the first n matching calls
 *       through, so that the (n+1)-th is the first to fail)
 *       makes matching calls fail with that errno without running them; the
 *       lists are read in step, up to eight specs.
 *
 * <name> matches when the call's (last) path argument contains it; written
 * =<name>, when the argument is exactly <name>. A call that takes only a
 * descriptor (fstat, flock) is matched by what the descriptor is open on, as
 * readlink("/proc/self/fd/N") names it: an absolute path.
 * Calls: fsync, renameat, renameat2, linkat, unlinkat, unlink, rmdir, dup,
 * mkdir, open (open, open64, __open_2 and __open64_2 alike), flock, fstat
 * (fstat, fstat64, __fxstat and __fxstat64 alike), fstatat (fstatat,
 * fstatat64, __fxstatat and __fxstatat64 alike), openat (openat, openat64,
 * __openat_2 and __openat64_2 alike), fdopendir and readdir (readdir and
 * readdir64 alike; matched, as fstat is, by the directory's path, and failing
 * as a read error: null with errno set), getrandom (no name to match), statx
 * (on a descriptor with AT_EMPTY_PATH and an empty path, matched by the
 * descriptor as fstat is), read (and __read_chk), write; read
 * and write are matched by their descriptor as fstat is ("pipe:" for any
 * pipe). A directory removal by
 * unlinkat(..., AT_REMOVEDIR) counts as rmdir, and mkdirat as mkdir. A signal may be SIGSTOP: the tool then
 * stops right there, for the test to act and continue it.
 *
 *   JFV_SHIM_CLOCK_STEP_MS=<n>
 *       clock_gettime: each read of CLOCK_MONOTONIC is n milliseconds further
 *       ahead of the real clock than the read before it (the first is the
 *       real time), so a bounded wait passes its bound after an exact number
 *       of its own reads, without waiting it out. The clock neither fails nor
 *       signals.
 *
 *   JFV_SHIM_FLOCK_NEEDS_WRITE=1
 *       flock: an exclusive lock on a descriptor not open for writing fails
 *       with EBADF, as the Linux NFSv4 client refuses it.
 *
 *   JFV_SHIM_ANNOUNCE_FD=<fd>  JFV_SHIM_ANNOUNCE_AT=<call>:<before|after>[:<name>],...
 *       writes the line "<call>:<before|after>\n" on the descriptor (a pipe the
 *       test reads) once at each step, in order, as the signal steps above,
 *       and "signal:<number>\n" right before the signal above is raised.
 *       Announced before a call that blocks, a child seen asleep after the
 *       line sleeps in that call: the shim does nothing that sleeps in
 *       between. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The steps of JFV_SHIM_SIGNAL_AT reached so far. */
static int signal_steps;

/* Whether `spec` ("call[:rest]") names `call` and its name filter matches. */
static int spec_matches(const char* spec, const char* call, const char* when, const char* path) {
    size_t length = strlen(call);
    if (spec == NULL || strncmp(spec, call, length) != 0 || (spec[length] != '\0' && spec[length] != ':')) {
        return 0;
    }
    const char* rest = spec[length] == ':' ? spec + length + 1 : "";
    if (when != NULL) {
        size_t when_length = strlen(when);
        if (strncmp(rest, when, when_length) != 0 || (rest[when_length] != '\0' && rest[when_length] != ':')) {
            return 0;
        }
        rest = rest[when_length] == ':' ? rest + when_length + 1 : "";
    }
    if (*rest == '\0') {
        return 1;
    }
    if (path == NULL) {
        return 0;
    }
    return *rest == '=' ? strcmp(path, rest + 1) == 0 : strstr(path, rest) != NULL;
}

static int nth_field(const char* list, int index, char* field, size_t size);
static void maybe_announce(const char* call, const char* when, const char* path);
static void announce_signal(int number);

static void maybe_signal(const char* call, const char* when, const char* path) {
    maybe_announce(call, when, path);
    const char* number = getenv("JFV_SHIM_SIGNAL");
    char step[256];
    if (number == NULL || !nth_field(getenv("JFV_SHIM_SIGNAL_AT"), signal_steps, step, sizeof step) ||
        !spec_matches(step, call, when, path)) {
        return;
    }
    ++signal_steps;
    int saved = errno;
    announce_signal(atoi(number));
    kill(getpid(), atoi(number));
    errno = saved;
}

/* The index-th comma-separated field of `list`, copied into `field`. */
static int nth_field(const char* list, int index, char* field, size_t size) {
    if (list == NULL) {
        return 0;
    }
    for (int i = 0; i < index; ++i) {
        list = strchr(list, ',');
        if (list == NULL) {
            return 0;
        }
        ++list;
    }
    size_t length = strcspn(list, ",");
    if (length >= size) {
        return 0;
    }
    memcpy(field, list, length);
    field[length] = '\0';
    return 1;
}

static int failures[8];
static int matches[8];

static int should_fail(const char* call, const char* path) {
    char spec[256];
    for (int i = 0; i < 8 && nth_field(getenv("JFV_SHIM_FAIL"), i, spec, sizeof spec); ++i) {
        if (!spec_matches(spec, call, NULL, path)) {
            continue;
        }
        char number[32];
        ++matches[i];
        if (nth_field(getenv("JFV_SHIM_FAIL_SKIP"), i, number, sizeof number) && matches[i] <= atoi(number)) {
            continue;
        }
        int limit = nth_field(getenv("JFV_SHIM_FAIL_TIMES"), i, number, sizeof number) ? atoi(number) : 1;
        if (limit != 0 && failures[i] >= limit) {
            continue;
        }
        ++failures[i];
        errno = nth_field(getenv("JFV_SHIM_FAIL_ERRNO"), i, number, sizeof number) ? atoi(number) : EIO;
        return 1;
    }
    return 0;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

#define AROUND(call, path, invoke)          \
    do {                                    \
        if (should_fail(call, path)) {      \
            return -1;                      \
        }                                   \
        maybe_signal(call, "before", path); \
        int result = invoke;                \
        int saved = errno;                  \
        maybe_signal(call, "after", path);  \
        errno = saved;                      \
        return result;                      \
    } while (0)

int fsync(int fd) { AROUND("fsync", NULL, NEXT(fsync)(fd)); }

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
    AROUND("renameat", to, NEXT(renameat)(from_directory, from, to_directory, to));
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to, unsigned int flags) {
    AROUND("renameat2", to, NEXT(renameat2)(from_directory, from, to_directory, to, flags));
}

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
    AROUND("linkat", to, NEXT(linkat)(from_directory, from, to_directory, to, flags));
}

int unlinkat(int directory, const char* path, int flags) {
    AROUND((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlinkat", path, NEXT(unlinkat)(directory, path, flags));
}

int unlink(const char* path) { AROUND("unlink", path, NEXT(unlink)(path)); }

int rmdir(const char* path) { AROUND("rmdir", path, NEXT(rmdir)(path)); }

int dup(int fd) { AROUND("dup", NULL, NEXT(dup)(fd)); }

int mkdir(const char* path, mode_t mode) { AROUND("mkdir", path, NEXT(mkdir)(path, mode)); }

int mkdirat(int directory, const char* path, mode_t mode) {
    AROUND("mkdir", path, NEXT(mkdirat)(directory, path, mode));
}

/* The mode is passed on only where the call takes one. */
static mode_t mode_argument(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    AROUND("open", path, NEXT(open)(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    AROUND("open", path, NEXT(open64)(path, flags, mode));
}

/* What a two-argument open with flags unknown at compile time becomes in a
 * build with _FORTIFY_SOURCE, as Debian's package build is. */
int __open_2(const char* path, int flags);
int __open_2(const char* path, int flags) { AROUND("open", path, NEXT(__open_2)(path, flags)); }

int __open64_2(const char* path, int flags);
int __open64_2(const char* path, int flags) { AROUND("open", path, NEXT(__open64_2)(path, flags)); }

/* What `fd` is open on, only when a setting names `call`: fstat is called
 * often (by Qt, by the C library's streams), and each call costs a readlink
 * only in the runs that ask for it. */
static const char* descriptor_path(int fd, const char* call, char* buffer, size_t size) {
    const char* fail = getenv("JFV_SHIM_FAIL");
    const char* signal_at = getenv("JFV_SHIM_SIGNAL_AT");
    const char* announce_at = getenv("JFV_SHIM_ANNOUNCE_AT");
    if ((fail == NULL || strstr(fail, call) == NULL) && (signal_at == NULL || strstr(signal_at, call) == NULL) &&
        (announce_at == NULL || strstr(announce_at, call) == NULL)) {
        return NULL;
    }
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int saved = errno;
    ssize_t length = readlink(link, buffer, size - 1);
    errno = saved;
    if (length < 0) {
        return NULL;
    }
    buffer[length] = '\0';
    return buffer;
}

#define AROUND_DESCRIPTOR(call, fd, invoke)                                     \
    do {                                                                        \
        char buffer[4096];                                                      \
        AROUND(call, descriptor_path(fd, call, buffer, sizeof buffer), invoke); \
    } while (0)

/* JFV_SHIM_FLOCK_NEEDS_WRITE makes flock refuse an exclusive lock on a
 * descriptor not open for writing, as the Linux NFSv4 client does. */
int flock(int fd, int operation) {
    if (getenv("JFV_SHIM_FLOCK_NEEDS_WRITE") != NULL && (operation & LOCK_EX) != 0 &&
        (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    AROUND_DESCRIPTOR("flock", fd, NEXT(flock)(fd, operation));
}

int fstat(int fd, struct stat* status) { AROUND_DESCRIPTOR("fstat", fd, NEXT(fstat)(fd, status)); }

int fstat64(int fd, struct stat64* status) { AROUND_DESCRIPTOR("fstat", fd, NEXT(fstat64)(fd, status)); }

/* What callers built against a C library older than 2.33 reach instead. */
int __fxstat(int version, int fd, struct stat* status);
int __fxstat(int version, int fd, struct stat* status) {
    AROUND_DESCRIPTOR("fstat", fd, NEXT(__fxstat)(version, fd, status));
}

int __fxstat64(int version, int fd, struct stat64* status);
int __fxstat64(int version, int fd, struct stat64* status) {
    AROUND_DESCRIPTOR("fstat", fd, NEXT(__fxstat64)(version, fd, status));
}

/* The C library's random source, which libsodium and the tool's hidden names
 * draw from (OpenSSL seeds through getentropy, which does not come here), and
 * the status call Qt makes on a descriptor it is handed. */
ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    AROUND("getrandom", NULL, (int)NEXT(getrandom)(buffer, length, flags));
}

int statx(int directory, const char* path, int flags, unsigned int mask, struct statx* status) {
    char buffer[4096];
    const char* name = path;
    if (*path == '\0' && (flags & AT_EMPTY_PATH) != 0) {
        name = descriptor_path(directory, "statx", buffer, sizeof buffer);
    }
    AROUND("statx", name, NEXT(statx)(directory, path, flags, mask, status));
}

/* ---- Directory entries: looks, opens and listings by a directory ---------- */

int fstatat(int directory, const char* path, struct stat* status, int flags) {
    AROUND("fstatat", path, NEXT(fstatat)(directory, path, status, flags));
}

int fstatat64(int directory, const char* path, struct stat64* status, int flags) {
    AROUND("fstatat", path, NEXT(fstatat64)(directory, path, status, flags));
}

/* What callers built against a C library older than 2.33 reach instead. */
int __fxstatat(int version, int directory, const char* path, struct stat* status, int flags);
int __fxstatat(int version, int directory, const char* path, struct stat* status, int flags) {
    AROUND("fstatat", path, NEXT(__fxstatat)(version, directory, path, status, flags));
}

int __fxstatat64(int version, int directory, const char* path, struct stat64* status, int flags);
int __fxstatat64(int version, int directory, const char* path, struct stat64* status, int flags) {
    AROUND("fstatat", path, NEXT(__fxstatat64)(version, directory, path, status, flags));
}

int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    AROUND("openat", path, NEXT(openat)(directory, path, flags, mode));
}

int openat64(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    AROUND("openat", path, NEXT(openat64)(directory, path, flags, mode));
}

int __openat_2(int directory, const char* path, int flags);
int __openat_2(int directory, const char* path, int flags) {
    AROUND("openat", path, NEXT(__openat_2)(directory, path, flags));
}

int __openat64_2(int directory, const char* path, int flags);
int __openat64_2(int directory, const char* path, int flags) {
    AROUND("openat", path, NEXT(__openat64_2)(directory, path, flags));
}

/* As AROUND, for a call that returns a pointer, null on failure. */
#define AROUND_POINTER(call, path, type, invoke) \
    do {                                         \
        if (should_fail(call, path)) {           \
            return NULL;                         \
        }                                        \
        maybe_signal(call, "before", path);      \
        type result = invoke;                    \
        int saved = errno;                       \
        maybe_signal(call, "after", path);       \
        errno = saved;                           \
        return result;                           \
    } while (0)

DIR* fdopendir(int fd) {
    char buffer[4096];
    AROUND_POINTER("fdopendir", descriptor_path(fd, "fdopendir", buffer, sizeof buffer), DIR*, NEXT(fdopendir)(fd));
}

struct dirent* readdir(DIR* listing) {
    char buffer[4096];
    AROUND_POINTER("readdir", descriptor_path(dirfd(listing), "readdir", buffer, sizeof buffer), struct dirent*,
                   NEXT(readdir)(listing));
}

struct dirent64* readdir64(DIR* listing) {
    char buffer[4096];
    AROUND_POINTER("readdir", descriptor_path(dirfd(listing), "readdir", buffer, sizeof buffer), struct dirent64*,
                   NEXT(readdir64)(listing));
}

/* Moving the tool's clock here, in the tests' own preload, keeps the tool
 * free of any setting that changes how long it waits. Only the tool's own
 * reads come here: the C library's internal ones do not. */
static long long monotonic_reads;

int clock_gettime(clockid_t clock, struct timespec* time) {
    int result = NEXT(clock_gettime)(clock, time);
    const char* step = getenv("JFV_SHIM_CLOCK_STEP_MS");
    if (result == 0 && clock == CLOCK_MONOTONIC && step != NULL) {
        long long ahead = atoll(step) * monotonic_reads++;
        long long nanoseconds = (long long)time->tv_nsec + ahead % 1000 * 1000000;
        time->tv_sec += (time_t)(ahead / 1000 + nanoseconds / 1000000000);
        time->tv_nsec = (long)(nanoseconds % 1000000000);
    }
    return result;
}

/* ---- Announcements, and the calls a test waits in ---------------------------- */

/* The steps of JFV_SHIM_ANNOUNCE_AT announced so far. */
static int announce_steps;

/* The whole line on the announcement descriptor, past this shim's own write. */
static void announce(const char* line) {
    const char* fd = getenv("JFV_SHIM_ANNOUNCE_FD");
    if (fd == NULL) {
        return;
    }
    int saved = errno;
    for (size_t size = strlen(line); size > 0;) {
        long written = syscall(SYS_write, atoi(fd), line, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        line += written;
        size -= (size_t)written;
    }
    errno = saved;
}

static void maybe_announce(const char* call, const char* when, const char* path) {
    char step[256];
    if (!nth_field(getenv("JFV_SHIM_ANNOUNCE_AT"), announce_steps, step, sizeof step) ||
        !spec_matches(step, call, when, path)) {
        return;
    }
    ++announce_steps;
    char line[128];
    snprintf(line, sizeof line, "%s:%s\n", call, when);
    announce(line);
}

static void announce_signal(int number) {
    char line[32];
    snprintf(line, sizeof line, "signal:%d\n", number);
    announce(line);
}

/* AROUND for a call that returns a size. */
#define AROUND_TRANSFER(call, fd, invoke)                                    \
    do {                                                                     \
        char buffer[4096];                                                   \
        const char* path = descriptor_path(fd, call, buffer, sizeof buffer); \
        if (should_fail(call, path)) {                                       \
            return -1;                                                       \
        }                                                                    \
        maybe_signal(call, "before", path);                                  \
        ssize_t result = invoke;                                             \
        int saved = errno;                                                   \
        maybe_signal(call, "after", path);                                   \
        errno = saved;                                                       \
        return result;                                                       \
    } while (0)

ssize_t read(int fd, void* data, size_t size) { AROUND_TRANSFER("read", fd, NEXT(read)(fd, data, size)); }

/* What a read into a buffer of known size becomes with _FORTIFY_SOURCE. */
ssize_t __read_chk(int fd, void* data, size_t size, size_t capacity);
ssize_t __read_chk(int fd, void* data, size_t size, size_t capacity) {
    AROUND_TRANSFER("read", fd, NEXT(__read_chk)(fd, data, size, capacity));
}

ssize_t write(int fd, const void* data, size_t size) { AROUND_TRANSFER("write", fd, NEXT(write)(fd, data, size)); }
