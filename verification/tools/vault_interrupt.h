#pragma once

// Interruption by SIGINT, SIGTERM or SIGHUP. The handler only records the
// signal; long loops poll it between blocks and raise, so the ordinary
// unwinding removes workspaces and partial outputs before the process dies.

namespace jf::verification {

// Installs the recording handler for SIGINT, SIGTERM and SIGHUP; a signal
// that was ignored when the process started stays ignored.
void install_interrupt_handlers() noexcept;

// The signal that interrupted the run, or 0.
int interrupt_signal() noexcept;

// IoFailed "Interrupted by a signal." once a signal has been recorded.
void fail_if_interrupted();

} // namespace jf::verification
