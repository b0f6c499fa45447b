/*
 * A handler stores the latest signal number in one shared flag; interrupt_signal reads it, and
 * fail_if_interrupted turns it into an IoFailed error, which can only happen once
 * install_interrupt_handlers has run.
 */
#include "vault_interrupt.h"

#include "vault_internal.h"

#include <csignal>

namespace jf::verification {

namespace {

volatile std::sig_atomic_t g_signal = 0;

extern "C" void record_signal(int signal_number) { g_signal = signal_number; }

} // namespace

void install_interrupt_handlers() noexcept {
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocking call that the signal lands in returns EINTR instead of
    // resuming.
    action.sa_flags = 0;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal_number, &action, nullptr);
    }
}

int interrupt_signal() noexcept { return static_cast<int>(g_signal); }

void fail_if_interrupted() {
    if (g_signal != 0) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Interrupted by a signal."));
    }
}

} // namespace jf::verification
