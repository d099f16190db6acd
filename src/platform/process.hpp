#pragma once
// Process-wide settings made once at start-up.

namespace velmora::platform {

// Makes a write to a pipe or socket whose reader has gone away fail with an error the caller
// sees, instead of ending the process (a no-op where the system has no such signal).
void ignore_broken_pipe_signal();

}  // namespace velmora::platform
