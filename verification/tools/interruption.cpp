// The interruption flag and the point of no return.

#include "interruption.h"

#include "verification_error_categories.h"

#include <csignal>

namespace jf::verification {

namespace {

volatile std::sig_atomic_t g_signal = 0;
bool g_committed = false;

extern "C" void record_signal(int signal_number) { g_signal = signal_number; }

} // namespace

void install_interrupt_handlers() noexcept {
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a write blocked on a full pipe returns, so the run gets
    // to its end and dies by the signal instead of waiting for the reader.
    action.sa_flags = 0;
    // SIGQUIT too: its default action would leave the hidden plaintext and
    // the workspace behind.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // A signal the parent ignores stays ignored (nohup, background jobs
        // of a non-interactive shell): the handler must not make it fatal.
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(signal_number, &action, nullptr);
    }
}

int interrupt_signal() noexcept { return static_cast<int>(g_signal); }

void fail_if_interrupted() {
    if (g_signal != 0 && !g_committed) {
        throw VerificationError(ErrorCategory::IoFailed, "Interrupted by a signal.");
    }
}

void pass_point_of_no_return() {
    fail_if_interrupted();
    g_committed = true;
}

bool point_of_no_return_passed() noexcept { return g_committed; }

} // namespace jf::verification
