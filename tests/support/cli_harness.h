#pragma once

// Runs the built executable for the command-line tests: as a process whose
// streams and status are collected, or as a child the test signals, stops and
// races. Every wait is on something the test can observe (a line the
// system-call shim announces, the child's run state, an entry appearing in a
// directory), with a generous deadline, never a fixed pause: a busy machine
// or the sanitizer build only makes the wait longer. The tool makes itself
// undumpable, so its /proc/PID/fd and /proc/PID/syscall are root's alone and
// no wait reads them.
#include "deadline.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace jfv_test {

// The version every result line of this build names.
inline const QByteArray k_tool_version = JFV_TOOL_VERSION;

// The text an export result prints in place of "<command>: ok": what it
// proves, one check a line.
inline const QByteArray k_export_verified_text = "Content and layout verified\n"
                                                 "chunk order and sizes: verified\n"
                                                 "encrypted chunks: verified\n"
                                                 "freshness: not independently verified\n"
                                                 "manifest authentication: verified\n"
                                                 "metadata: not verified\n"
                                                 "object UUID binding: verified\n"
                                                 "package key pairing: verified\n"
                                                 "source key wrap: not verified\n";

// The --json error line of `command`.
QByteArray json_error(const QByteArray& command, const QByteArray& category);

// Environment changes for a child: "NAME=value" sets (an empty value is set,
// not unset), a bare "NAME" removes the variable.
using Environment = QStringList;

// Runs the built executable; stdin is /dev/null. status is the exit status,
// or -1 when the process was killed by a signal.
struct ProcessResult {
    int status = -1;
    QByteArray out;
    QByteArray err;
};
ProcessResult run_cli(const QStringList& arguments, const Environment& environment = {});

// How a child ended: its exit status or the signal that killed it.
struct Exit {
    bool exited = false;
    int status = -1;
    friend bool operator==(const Exit&, const Exit&) = default;
};
std::ostream& operator<<(std::ostream& os, const Exit& exit);
inline Exit exited(int status) { return {true, status}; }
inline Exit killed_by(int signal_number) { return {false, signal_number}; }

// A soft and hard limit of setrlimit(2).
struct ResourceLimit {
    int resource = -1;
    rlim_t value = 0;
};

struct ChildOptions {
    QString program = QStringLiteral(JFV_CLI_PATH);
    Environment environment{};
    // Where stdout and stderr go; by default into memory files read back by
    // out() and err(), so nothing lands in TMPDIR or the work directory.
    int out_fd = -1;
    int err_fd = -1;
    // SIGINT, SIGTERM, SIGHUP and SIGPIPE start at their default action,
    // whatever the test inherited (a background job has SIGINT ignored);
    // these start ignored instead, as nohup would leave them.
    std::vector<int> ignored_signals{};
    // Blocked in the child as it starts, as a caller that waits in sigwait
    // or reads a signalfd passes its mask on; by default none is.
    std::vector<int> blocked_signals{};
    // Above zero: an ITIMER_REAL timer armed in the child right before it
    // runs the program, as `alarm` before exec would, with SIGALRM at its
    // default action, which ends the child when it fires.
    std::chrono::milliseconds alarm{0};
    // The child's working directory; empty: the test's own.
    QString directory{};
    // The child starts with an unlimited core size, where the test may raise
    // it, so a core the child dumps is seen (core_dumped()).
    bool allow_core_dump = false;
    // Set in the child right before it runs the program, after every
    // descriptor but 0, 1 and 2 is closed: {RLIMIT_NOFILE, 4} leaves it one.
    std::vector<ResourceLimit> limits{};
    // The child gets the write side of a pipe as descriptor 3, named by
    // JFV_SHIM_ANNOUNCE_FD, for the shim's announcements (the shim itself
    // goes in `environment`); read by wait_for_announcement(). It is one more
    // open descriptor under a limit of RLIMIT_NOFILE.
    bool announcements = false;
};

// Arguments passed as they are, for those that are no valid text and would
// not survive a QString.
struct RawArguments {
    std::vector<QByteArray> bytes;
};

// A child process, started at construction. The destructor kills and reaps
// it if the test has not, so a failed assertion leaves no process behind.
class Child {
public:
    explicit Child(const QStringList& arguments, ChildOptions options = {});
    explicit Child(const RawArguments& arguments, ChildOptions options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // True while the child has not ended (stopped counts as running).
    bool running() const;

    void signal(int signal_number) const;
    // SIGSTOP, then waits until the child shows as stopped; false if it
    // ended instead.
    bool stop();
    void resume();

    // Polls `condition` until it holds; false if the child ends first or the
    // deadline passes.
    bool wait_until(const std::function<bool()>& condition) const;

    // Waits for the shim to announce `line` ("read:before", "signal:19"),
    // skipping any other; false if the child ends first or the deadline passes.
    bool wait_for_announcement(const QByteArray& line);
    // wait_for_announcement() of "<call>:before", then until the child sleeps:
    // asleep, it is in that call (the shim sleeps nowhere in between), and a
    // signal now interrupts it.
    bool wait_asleep_in(const QByteArray& call);
    // Waits until the child has stopped (the shim's SIGSTOP); resume() or
    // wait() continues it. False if it ends first or the deadline passes.
    bool wait_stopped();

    // Reaps the child (continuing it first if stopped); past the deadline it
    // is killed and the test fails.
    Exit wait();
    // wait(), then the streams, with the status as run_cli reports it.
    ProcessResult finish();
    // After wait(): the signal that killed the child also dumped a core.
    bool core_dumped() const { return core_dumped_; }

    // What the child wrote to the captured streams so far.
    QByteArray out() const;
    QByteArray err() const;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int announcements_ = -1;
    QByteArray announced_;
    bool stopped_ = false;
    bool core_dumped_ = false;
    std::optional<Exit> exit_;
};

// Closes the descriptor it owns, so a failed assertion leaks none into the
// children that follow.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// ---- What a child is doing, read from /proc --------------------------------

// The state letter of /proc/PID/stat ('R', 'S', 'T', ...), or 0. Readable for
// an undumpable process, as /proc/PID/status is.
char process_state(pid_t pid);
// True while `signal` is still pending for the child (thread or process
// mask of /proc/PID/status). kill() queues it before it returns, so once this
// is false the signal has been delivered to the child.
bool signal_pending(pid_t pid, int signal);

// Opens the write side of `fifo` once `child` has opened its read side, so a
// child that fails before its open never leaves the test blocked; the
// descriptor is blocking again. -1 if the child ends first.
int open_fifo_writer(const QString& fifo, const Child& child);

// ---- Entries appearing in a directory --------------------------------------

// Watches a directory for new entries from construction on, so an entry made
// by a child started afterwards is never missed however fast it comes.
class DirectoryWatch {
public:
    explicit DirectoryWatch(const QString& directory);
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // Waits for an entry whose name starts with `prefix` (any, when empty) to
    // be created; returns its path, or nothing if `child` ends first or the
    // deadline passes.
    std::optional<QString> wait_for_entry(const QByteArray& prefix, const Child& child);

private:
    QString directory_;
    int watch_ = -1;
};

} // namespace jfv_test
