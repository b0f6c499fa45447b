/* Preloaded into the tool by tests to hold a system call at an exact step of a
 * run: deliver a signal to the process just before or after one call, or make
 * calls fail with a chosen errno. Deterministic where racing a child from
 * outside is not. Configured through the environment, read at each call:
 *
 *   JFV_SHIM_SIGNAL=<number>  JFV_SHIM_SIGNAL_AT=<call>:<before|after>[:<name>]
 *       raises the signal once, at the first matching call;
 *   JFV_SHIM_FAIL=<call>[:<name>],...  JFV_SHIM_FAIL_ERRNO=<number>,...
 *   JFV_SHIM_FAIL_TIMES=<n>,... (default 1; 0 fails every matching call)
 *       makes matching calls fail with that errno without running them; the
 *       lists are read in step, up to eight specs.
 *
 * <name> matches when the call's (last) path argument contains it; written
 * =<name>, when the argument is exactly <name>. A call that takes only a
 * descriptor (fstat) is matched by what the descriptor is open on, as
 * readlink("/proc/self/fd/N") names it: an absolute path.
 * Calls: fsync, renameat, renameat2, linkat, unlinkat, unlink, rmdir, dup,
 * mkdir, open (open, open64, __open_2 and __open64_2 alike), flock, fstat
 * (fstat, fstat64, __fxstat and __fxstat64 alike), read (and __read_chk), write; read
 * and write are matched by their descriptor as fstat is ("pipe:" for any pipe). A directory removal by
 * unlinkat(..., AT_REMOVEDIR) counts as rmdir, and mkdirat as mkdir. A signal may be SIGSTOP: the tool then
 * stops right there, for the test to act and continue it.
 *
 *   JFV_SHIM_ANNOUNCE_FD=<fd>  JFV_SHIM_ANNOUNCE_AT=<call>:<before|after>[:<name>]
 *       writes the line "<call>:<before|after>\n" on the descriptor (a pipe the
 *       test reads) once, at the first matching call, and "signal:<number>\n"
 *       right before the signal above is raised. Announced before a call that
 *       blocks, a child seen asleep after the line sleeps in that call: the
 *       shim does nothing that sleeps in between. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int signal_sent;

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

static void maybe_announce(const char* call, const char* when, const char* path);
static void announce_signal(int number);

static void maybe_signal(const char* call, const char* when, const char* path) {
    maybe_announce(call, when, path);
    const char* number = getenv("JFV_SHIM_SIGNAL");
    if (signal_sent || number == NULL || !spec_matches(getenv("JFV_SHIM_SIGNAL_AT"), call, when, path)) {
        return;
    }
    signal_sent = 1;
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

static int should_fail(const char* call, const char* path) {
    char spec[256];
    for (int i = 0; i < 8 && nth_field(getenv("JFV_SHIM_FAIL"), i, spec, sizeof spec); ++i) {
        if (!spec_matches(spec, call, NULL, path)) {
            continue;
        }
        char number[32];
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

int flock(int fd, int operation) { AROUND("flock", NULL, NEXT(flock)(fd, operation)); }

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

/* ---- Announcements, and the calls a test waits in ---------------------------- */

static int announced;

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
    if (announced || !spec_matches(getenv("JFV_SHIM_ANNOUNCE_AT"), call, when, path)) {
        return;
    }
    announced = 1;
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
