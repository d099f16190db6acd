#pragma once
// Ctrl-C and termination requests for long-running work: instead of ending the process on the
// spot, the signal is recorded and the work polls for it, so it can take back what it started
// (temporary files) before the process ends with the signal's usual exit code.
#include <atomic>

namespace velmora::platform {

// Routes SIGINT, SIGTERM and SIGHUP (or the system's equivalents) to the flag below. Idempotent.
void install_interrupt_handlers();

// Set once any of them has arrived; safe to poll from any thread.
const std::atomic<bool>& interrupt_requested();

// The exit code a shell reports for the signal that arrived (130 for SIGINT, 143 for
// SIGTERM, 129 for SIGHUP); 0 while none has.
int interrupt_exit_code();

// The signal that arrived, as a message names it: "Ctrl-C" for SIGINT, else the signal's
// name ("SIGTERM"); empty while none has.
const char* interrupt_cause();

// Forgets a recorded request (tests only).
void clear_interrupt();

}  // namespace velmora::platform
