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
 * (fstat, fstat64, __fxstat and __fxstat64 alike), setitimer. A directory removal by
 * unlinkat(..., AT_REMOVEDIR) counts as rmdir, and mkdirat as mkdir. A signal may be SIGSTOP: the tool then
 * stops right there, for the test to act and continue it.
 *
 *   JFV_SHIM_ITIMER_MS=<n>
 *       setitimer: a timer set to expire later than n milliseconds from now
 *       expires after n milliseconds instead (its interval is kept), so a
 *       test sees a bounded wait end without waiting out the real bound. */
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
#include <sys/time.h>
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

static void maybe_signal(const char* call, const char* when, const char* path) {
    const char* number = getenv("JFV_SHIM_SIGNAL");
    if (signal_sent || number == NULL || !spec_matches(getenv("JFV_SHIM_SIGNAL_AT"), call, when, path)) {
        return;
    }
    signal_sent = 1;
    int saved = errno;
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
    if ((fail == NULL || strstr(fail, call) == NULL) && (signal_at == NULL || strstr(signal_at, call) == NULL)) {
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

/* Shortening a wait's bound here, in the tests' own preload, keeps the tool
 * free of any setting that changes how long it waits. */
int setitimer(__itimer_which_t which, const struct itimerval* value, struct itimerval* old) {
    struct itimerval shortened;
    const char* limit = getenv("JFV_SHIM_ITIMER_MS");
    if (limit != NULL && value != NULL) {
        /* At least one: a zero expiry would disarm the timer. */
        long long milliseconds = atoll(limit) > 0 ? atoll(limit) : 1;
        long long asked = (long long)value->it_value.tv_sec * 1000 + value->it_value.tv_usec / 1000;
        shortened = *value;
        if (asked > milliseconds) {
            shortened.it_value.tv_sec = (time_t)(milliseconds / 1000);
            shortened.it_value.tv_usec = (suseconds_t)(milliseconds % 1000 * 1000);
        }
        value = &shortened;
    }
    AROUND("setitimer", NULL, NEXT(setitimer)(which, value, old));
}
