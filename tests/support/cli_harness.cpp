/*
 * Starts the built command-line tool for the tests in two ways. run_cli hands a whole run to
 * QProcess and collects both streams and the status at the end. Child spawns the tool itself, with
 * posix_spawn or, when limits or an alarm must be set inside the child, with fork and exec, so the
 * test can signal, stop and resume it mid-run. A Child's output goes to memory files that are read
 * back from offset zero, and an optional pipe carries the shim's announcement lines. Every wait
 * polls an observable state against k_deadline and also ends once the child ends; wait() caches
 * the Exit, so later calls and the destructor never reap twice.
 */
#include "cli_harness.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

// The POSIX process environment, copied by child_environment as the base of every child's
// environment.
extern char** environ;

namespace jfv_test {

namespace {

using namespace std::chrono_literals;

// Short enough that a wait ends promptly once its state is there; the
// deadline, not the pause, bounds the wait.
constexpr auto k_poll_pause = 1ms;

// Where the child finds the write side of its announcement pipe.
constexpr int k_announcement_fd = 3;

// Converts to the local file name encoding, the bytes that open, chdir and exec expect.
QByteArray native(const QString& path) { return QFile::encodeName(path); }

// A /proc entry that cannot be opened, as for a process already gone, yields an empty array, which
// process_state reads as '\0' and signal_pending as nothing pending.
QByteArray read_proc(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return {};
    }
    return file.readAll();
}

// Returns everything written so far on each call, not only what is new; a negative fd, as when the
// caller passed its own out_fd, gives an empty array.
QByteArray read_all_from_start(int fd) {
    QByteArray bytes;
    if (fd < 0) {
        return bytes;
    }
    char block[65536];
    for (off_t at = 0;;) {
        // pread leaves the shared file offset alone, so the child's writes through its copy of the
        // descriptor keep appending where they were; EINTR retries, and any other error or end of
        // file returns what was collected.
        const ssize_t got = ::pread(fd, block, sizeof block, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return bytes;
        }
        bytes.append(block, static_cast<qsizetype>(got));
        at += got;
    }
}

// Close-on-exec keeps the test's copy out of every other child; this child gets it through dup2
// onto 1 or 2, which clears the flag. On failure the test is marked failed and -1 is returned.
int memory_file(const char* name) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
    }
    return fd;
}

// For each change, every entry with that exact name is erased first, because the character after
// the name must be '='. With environ holding "HOME=/root" and "HOMEDIR=/y", the change "HOME=/x"
// drops only "HOME=/root" and appends "HOME=/x", while a bare "HOME" drops it and appends nothing.
std::vector<std::string> child_environment(const Environment& changes) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    for (const QString& change : changes) {
        const qsizetype eq = change.indexOf(QLatin1Char('='));
        const std::string name = QFile::encodeName(eq < 0 ? change : change.left(eq)).toStdString();
        std::erase_if(environment, [&](const std::string& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
        });
        if (eq >= 0) {
            environment.push_back(QFile::encodeName(change).toStdString());
        }
    }
    return environment;
}

// Both constructors build argv from these bytes, so a QStringList goes through the same path as
// raw arguments.
RawArguments raw_arguments(const QStringList& arguments) {
    RawArguments raw;
    for (const QString& argument : arguments) {
        raw.bytes.push_back(native(argument));
    }
    return raw;
}

// The pointers are valid only while `strings` lives and is not resized; the trailing nullptr ends
// the list, as execve and posix_spawn require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// fork and exec for a child that needs limits or a timer set: posix_spawn
// cannot set them in the child, and lowering the test's own (a descriptor
// limit below what it holds) is no option. Only async-signal-safe calls after
// the fork.
pid_t fork_limited(char* const* argv, char* const* envp, int out, int err, int announce, const QByteArray& directory,
                   const sigset_t& defaults, const sigset_t& mask, const ChildOptions& options) {
    // In the parent this returns the child's pid, or -1 with errno set by fork.
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    // Exit status 127 marks a child that failed before the program ran; the message goes to
    // descriptor 2, which is the captured stderr once dup2 has succeeded.
    const auto give_up = [](const char* what) {
        (void)!::write(2, what, std::strlen(what));
        ::_exit(127);
    };
    // stdin comes from /dev/null, as in run_cli and the posix_spawn path.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        (announce >= 0 && ::dup2(announce, k_announcement_fd) < 0)) {
        give_up("child: could not set up its streams\n");
    }
    if (!directory.isEmpty() && ::chdir(directory.constData()) != 0) {
        give_up("child: chdir failed\n");
    }
    // Only signals in `defaults` are reset; any other disposition the test ignored stays ignored
    // across exec. The zeroed struct gives an empty sa_mask and no flags.
    struct sigaction action {};
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&defaults, s) == 1) {
            action.sa_handler = SIG_DFL;
            ::sigaction(s, &action, nullptr);
        }
    }
    for (const int s : options.ignored_signals) {
        action.sa_handler = SIG_IGN;
        ::sigaction(s, &action, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    // A failing setrlimit here, such as a hard limit that cannot be raised without privilege, is
    // not fatal; the child runs with the core limit it inherited.
    if (options.allow_core_dump) {
        const struct rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
        ::setrlimit(RLIMIT_CORE, &unlimited);
    }
    ::close_range(announce >= 0 ? k_announcement_fd + 1 : 3, ~0U, 0);
    // The limits come after close_range, so {RLIMIT_NOFILE, 4} counts only 0, 1, 2 and, with
    // announcements, 3.
    for (const ResourceLimit& limit : options.limits) {
        const struct rlimit value { limit.value, limit.value };
        if (::setrlimit(limit.resource, &value) != 0) {
            give_up("child: setrlimit failed\n");
        }
    }
    if (options.alarm.count() > 0) {
        const auto milliseconds = options.alarm.count();
        itimerval timer{};
        timer.it_value.tv_sec = static_cast<time_t>(milliseconds / 1000);
        // For example, 1500 ms gives 1 s and 500000 µs. it_interval stays zero, so the timer fires
        // once.
        timer.it_value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000 * 1000);
        if (::setitimer(ITIMER_REAL, &timer, nullptr) != 0) {
            give_up("child: setitimer failed\n");
        }
    }
    ::execve(argv[0], argv, envp);
    // execve returns only on failure.
    give_up("child: execve failed\n");
    // Never reached, because give_up calls _exit.
    return -1;
}

} // namespace

// The keys come in a fixed order so a test can compare the line byte for byte:
// json_error("verify", "usage") gives
// {"command":"verify","error_category":"usage","ok":false,"schema_version":1,"tool_version":"
// followed by k_tool_version, "} and a newline.
QByteArray json_error(const QByteArray& command, const QByteArray& category) {
    return R"({"command":")" + command + R"(","error_category":")" + category +
           R"(","ok":false,"schema_version":1,"tool_version":")" + k_tool_version + "\"}\n";
}

ProcessResult run_cli(const QStringList& arguments, const Environment& environment) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& change : environment) {
        const qsizetype eq = change.indexOf(QLatin1Char('='));
        if (eq < 0) {
            env.remove(change);
        } else {
            // Splits at the first '=', so "A=b=c" sets A to "b=c", and "A=" sets A to an empty
            // value.
            env.insert(change.left(eq), change.mid(eq + 1));
        }
    }
    process.setProcessEnvironment(env);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral(JFV_CLI_PATH), arguments);
    ProcessResult result;
    // waitForFinished also returns false when the program never started, and that case takes this
    // same failure path; the result keeps status -1 and empty streams.
    if (!process.waitForFinished(k_deadline_ms)) {
        process.kill();
        process.waitForFinished(k_deadline_ms);
        ADD_FAILURE() << "process timed out: " << arguments.join(QLatin1Char(' ')).toStdString();
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // A crash maps to -1, so a test cannot mistake death by a signal for an exit code.
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

std::ostream& operator<<(std::ostream& os, const Exit& exit) {
    return os << (exit.exited ? "exit status " : "killed by signal ") << exit.status;
}

// ---- Child --------------------------------------------------------------------

Child::Child(const QStringList& arguments, ChildOptions options)
    : Child(raw_arguments(arguments), std::move(options)) {}

Child::Child(const RawArguments& arguments, ChildOptions options) {
    // argv[0] is also the path that execve and posix_spawn run, and neither searches PATH, so
    // `program` must be a path.
    std::vector<std::string> argument_storage{native(options.program).toStdString()};
    for (const QByteArray& argument : arguments.bytes) {
        argument_storage.push_back(argument.toStdString());
    }
    std::vector<char*> argv = pointers(argument_storage);
    // Both ends are close-on-exec in the test, so no other child holds the
    // write side and the read side ends once this child has.
    int announce = -1;
    if (options.announcements) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        announcements_ = ends[0];
        announce = ends[1];
        // dup2 onto the same number would leave it close-on-exec.
        if (announce <= k_announcement_fd) {
            // This also keeps the write side from sitting on 1 or 2 in the child, where the dup2
            // of out or err would overwrite it before it is copied to 3.
            announce = ::fcntl(ends[1], F_DUPFD_CLOEXEC, k_announcement_fd + 1);
            ::close(ends[1]);
        }
        options.environment.append(QStringLiteral("JFV_SHIM_ANNOUNCE_FD=%1").arg(k_announcement_fd));
    }
    // Closes the test's own write side when the constructor returns, on every path from here on;
    // only after that can a read of announcements_ see end of file.
    const Descriptor announce_owner(announce);
    std::vector<std::string> environment_storage = child_environment(options.environment);
    std::vector<char*> envp = pointers(environment_storage);

    // A descriptor the caller supplies is not owned: out_ or err_ stays -1, so out() and err()
    // return nothing and the destructor leaves it open.
    if (options.out_fd < 0) {
        out_ = memory_file("stdout");
    }
    if (options.err_fd < 0) {
        err_ = memory_file("stderr");
    }
    const int out = options.out_fd >= 0 ? options.out_fd : out_;
    const int err = options.err_fd >= 0 ? options.err_fd : err_;
    const QByteArray directory = native(options.directory);
    const auto ignored = [&](int s) {
        return std::find(options.ignored_signals.begin(), options.ignored_signals.end(), s) !=
               options.ignored_signals.end();
    };
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal listed as ignored is kept out of the defaults, since resetting it here would undo
    // the SIG_IGN set further down.
    for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {
        if (!ignored(s)) {
            sigaddset(&defaults, s);
        }
    }
    // SIGALRM goes back to its default action so the timer ends the child even when the test
    // ignores or handles that signal.
    if (options.alarm.count() > 0) {
        sigaddset(&defaults, SIGALRM);
    }
    sigset_t mask;
    sigemptyset(&mask);
    for (const int s : options.blocked_signals) {
        sigaddset(&mask, s);
    }
    // posix_spawn cannot set limits or a timer in the child, so either one sends the start through
    // fork_limited.
    if (!options.limits.empty() || options.alarm.count() > 0) {
        pid_ = fork_limited(argv.data(), envp.data(), out, err, announce, directory, defaults, mask, options);
        if (pid_ < 0) {
            ADD_FAILURE() << "could not start " << argv[0] << ": " << std::strerror(errno);
        }
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    if (announce >= 0) {
        posix_spawn_file_actions_adddup2(&actions, announce, k_announcement_fd);
    }
    if (!directory.isEmpty()) {
        // addchdir_np is a glibc extension; it applies the working directory only in the child.
        posix_spawn_file_actions_addchdir_np(&actions, directory.constData());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &mask);
    // Without these flags, posix_spawn ignores the signal defaults and the mask set just above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // An ignored disposition is inherited across exec, so the test ignores
    // the signal itself for the moment of the spawn.
    std::vector<std::pair<int, struct sigaction>> previous;
    // The test's dispositions are saved so they can be restored right after the spawn.
    for (const int s : options.ignored_signals) {
        struct sigaction ignore {
        }, old{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(s, &ignore, &old);
        previous.emplace_back(s, old);
    }
    // Resource limits are inherited too, and posix_spawn cannot set them in
    // the child: the test raises its own for the moment of the spawn, where
    // it may (a raised hard limit needs privilege).
    struct rlimit core_limit {};
    bool core_raised = false;
    if (options.allow_core_dump && ::getrlimit(RLIMIT_CORE, &core_limit) == 0) {
        const struct rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
        core_raised = ::setrlimit(RLIMIT_CORE, &unlimited) == 0;
    }
    // posix_spawn returns an error number instead of setting errno, which is why strerror takes
    // `spawned` below.
    const int spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    // Restored at once, so only this spawn runs with the raised core limit.
    if (core_raised) {
        ::setrlimit(RLIMIT_CORE, &core_limit);
    }
    for (const auto& [s, old] : previous) {
        ::sigaction(s, &old, nullptr);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "could not start " << argv[0] << ": " << std::strerror(spawned);
        pid_ = -1;
    }
}

// SIGKILL also ends a stopped child; reaping it leaves no zombie behind, and the captured files
// and the read end of the announcement pipe are closed after that.
Child::~Child() {
    if (started() && !exit_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (const int fd : {out_, err_, announcements_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool Child::running() const {
    if (!started() || exit_) {
        return false;
    }
    // WNOWAIT: an ended child stays a zombie for wait() to collect.
    siginfo_t info{};
    // With WNOHANG, waitid leaves si_pid zero while the child has not ended, so only si_pid equal
    // to pid_ marks it as ended.
    return !(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_);
}

void Child::signal(int signal_number) const {
    // Once exit_ is set the child has been reaped and its pid may belong to another process, so no
    // signal is sent.
    if (started() && !exit_) {
        ::kill(pid_, signal_number);
    }
}

bool Child::stop() {
    if (!running()) {
        return false;
    }
    ::kill(pid_, SIGSTOP);
    // stopped_ is set before the stop is confirmed, so resume() sends SIGCONT even when the
    // confirmation fails.
    stopped_ = true;
    // SIGSTOP is asynchronous: the stop has happened once waitid reports it.
    siginfo_t info{};
    int got = -1;
    do {
        // This call blocks with no WNOHANG. WEXITED ends the wait if the child dies instead of
        // stopping, and WNOWAIT leaves either state for wait() to collect.
        got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT);
    } while (got < 0 && errno == EINTR);
    return got == 0 && info.si_code == CLD_STOPPED;
}

void Child::resume() {
    if (stopped_) {
        signal(SIGCONT);
        stopped_ = false;
    }
}

// `condition` may run about once a millisecond until the deadline. After the child has ended it
// runs once more, because the state may have been reached just before the end.
bool Child::wait_until(const std::function<bool()>& condition) const {
    const auto end = std::chrono::steady_clock::now() + k_deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        if (!running()) {
            return condition();
        }
        std::this_thread::sleep_for(k_poll_pause);
    }
    return false;
}

bool Child::wait_for_announcement(const QByteArray& line) {
    const auto end = std::chrono::steady_clock::now() + k_deadline;
    while (announcements_ >= 0) {
        // Only complete lines are taken from announced_, and lines that do not match are dropped.
        // With "read:before\nsig" buffered and "signal:19" awaited, "read:before" is discarded and
        // "sig" waits for the rest of its line.
        for (qsizetype newline = 0; (newline = announced_.indexOf('\n')) >= 0;) {
            const QByteArray got = announced_.left(newline);
            announced_.remove(0, newline + 1);
            if (got == line) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        pollfd ready{announcements_, POLLIN, 0};
        // The 10 ms poll keeps the deadline check above running while the pipe is silent.
        if (::poll(&ready, 1, 10) <= 0) {
            continue;
        }
        char block[256];
        const ssize_t got = ::read(announcements_, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // The end of the pipe: the child has ended, and so have its lines.
        if (got <= 0) {
            return false;
        }
        announced_.append(block, got);
    }
    ADD_FAILURE() << "the child was started without announcements";
    return false;
}

bool Child::wait_asleep_in(const QByteArray& call) {
    // 'S' is an interruptible sleep; it is only checked after the announcement, once the child is
    // in the call.
    return wait_for_announcement(call + ":before") && wait_until([&] { return process_state(pid_) == 'S'; });
}

bool Child::wait_stopped() {
    const bool stopped = wait_until([&] {
        siginfo_t info{};
        // WNOHANG keeps the poll from blocking, and WNOWAIT leaves the stop reportable for later
        // waits.
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_ && info.si_code == CLD_STOPPED;
    });
    // The recorded stop makes wait() send SIGCONT first.
    stopped_ = stopped_ || stopped;
    return stopped;
}

Exit Child::wait() {
    if (exit_) {
        return *exit_;
    }
    if (!started()) {
        return {};
    }
    // A stopped child could never end, so it is continued before the reap.
    resume();
    const auto end = std::chrono::steady_clock::now() + k_deadline;
    int status = 0;
    bool timed_out = false;
    for (;;) {
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            break;
        }
        // After a waitpid error other than EINTR, Exit{} (not exited, status -1) is cached, and
        // every later call returns it.
        if (got < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            exit_ = Exit{};
            return *exit_;
        }
        if (std::chrono::steady_clock::now() > end) {
            timed_out = true;
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(k_poll_pause);
    }
    if (timed_out) {
        ADD_FAILURE() << "child " << pid_ << " did not end in time";
        exit_ = Exit{};
    } else {
        // A normal exit becomes exited(code) and a death by a signal becomes killed_by(signal);
        // core_dumped_ is only ever set for a death by a signal.
        exit_ = WIFEXITED(status) ? exited(WEXITSTATUS(status)) : killed_by(WTERMSIG(status));
        core_dumped_ = WIFSIGNALED(status) && WCOREDUMP(status);
    }
    return *exit_;
}

ProcessResult Child::finish() {
    const Exit end = wait();
    ProcessResult result;
    // A death by a signal reports -1, as run_cli does.
    result.status = end.exited ? end.status : -1;
    result.out = out();
    result.err = err();
    return result;
}

QByteArray Child::out() const { return read_all_from_start(out_); }
QByteArray Child::err() const { return read_all_from_start(err_); }

// ---- /proc ------------------------------------------------------------------

char process_state(pid_t pid) {
    // The name in parentheses may hold spaces; the state follows its last ')'.
    const QByteArray stat = read_proc(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    // In "1234 (a) b) S 1 ...", the last ')' is followed by a space and then 'S'; a short or empty
    // read gives '\0'.
    return close >= 0 && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

bool signal_pending(pid_t pid, int signal) {
    const QByteArray status = read_proc(QStringLiteral("/proc/%1/status").arg(pid));
    // Signal n is bit n-1 of the hex masks, so SIGUSR1 (10) tests 0x200; `signal` must be from 1
    // to 64 for the shift to fit.
    const quint64 bit = quint64{1} << (signal - 1);
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith("SigPnd:") || line.startsWith("ShdPnd:")) {
            bool ok = false;
            // Both "SigPnd:" and "ShdPnd:" are seven characters long, so mid(7) leaves just the
            // hex digits.
            const quint64 mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            if (ok && (mask & bit) != 0) {
                return true;
            }
        }
    }
    return false;
}

int open_fifo_writer(const QString& fifo, const Child& child) {
    int fd = -1;
    // Without a reader a non-blocking open for writing fails (ENXIO).
    child.wait_until([&] {
        // Each attempt that fails (ENXIO while no reader has opened the fifo) returns -1 and is
        // retried about a millisecond later.
        fd = ::open(native(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    });
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

// ---- DirectoryWatch -----------------------------------------------------------

DirectoryWatch::DirectoryWatch(const QString& directory) : directory_(directory) {
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // IN_MOVED_TO also catches an entry renamed into place, as well as one created there directly.
    if (watch_ < 0 || ::inotify_add_watch(watch_, native(directory).constData(), IN_CREATE | IN_MOVED_TO) < 0) {
        ADD_FAILURE() << "inotify on " << directory.toStdString() << ": " << std::strerror(errno);
    }
}

DirectoryWatch::~DirectoryWatch() {
    if (watch_ >= 0) {
        ::close(watch_);
    }
}

std::optional<QString> DirectoryWatch::wait_for_entry(const QByteArray& prefix, const Child& child) {
    const auto end = std::chrono::steady_clock::now() + k_deadline;
    // Each event is a header followed by `len` bytes of null-padded name, so the walk below steps
    // by sizeof(inotify_event) + len.
    alignas(struct inotify_event) char events[4096];
    while (watch_ >= 0 && std::chrono::steady_clock::now() < end) {
        pollfd descriptor{watch_, POLLIN, 0};
        if (::poll(&descriptor, 1, 10) <= 0) {
            if (!child.running()) {
                // Events made just before the end are still queued.
                pollfd last{watch_, POLLIN, 0};
                // A zero-timeout poll still picks up events queued just before the child ended.
                if (::poll(&last, 1, 0) <= 0) {
                    return std::nullopt;
                }
            }
            continue;
        }
        // A failed read returns -1, which skips the loop below and polls again.
        const ssize_t size = ::read(watch_, events, sizeof events);
        for (ssize_t at = 0; at < size;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
            // An event with len 0 concerns the watched directory itself and is skipped. The first
            // name that matches is returned, and any later events from the same read are
            // discarded.
            if (event->len > 0 && QByteArray(event->name).startsWith(prefix)) {
                return directory_ + QLatin1Char('/') + QFile::decodeName(event->name);
            }
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    return std::nullopt;
}

} // namespace jfv_test
