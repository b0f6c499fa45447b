#pragma once

// Interruption by SIGINT, SIGTERM, SIGHUP or SIGQUIT. The handler only
// records the signal; long loops poll it between blocks and raise, so the
// ordinary unwinding removes workspaces and partial outputs before the
// process dies.
//
// A run has one point of no return: the last test before an output is
// published (or, for a run without outputs, before its result is printed).
// A signal recorded before it ends the run as interrupted; one recorded after
// it is held off, so the run completes and reports what it did. A caller
// never sees a success result together with a death by signal, and an output
// is published exactly when success is reported.

namespace jf::verification {

// Installs the recording handler; a signal that was ignored when the process
// started stays ignored.
void install_interrupt_handlers() noexcept;

// The signal that interrupted the run, or 0.
int interrupt_signal() noexcept;

// IoFailed "Interrupted by a signal." once a signal has been recorded, unless
// the point of no return has been passed.
void fail_if_interrupted();

// The last interruption test: raises as fail_if_interrupted does, otherwise
// marks the point of no return, after which no interruption is reported.
// Call it right before the irreversible step.
void pass_point_of_no_return();

// Whether pass_point_of_no_return has succeeded in this process.
bool point_of_no_return_passed() noexcept;

} // namespace jf::verification
