#pragma once
// Process-wide settings made once at start-up.
#include <string>
#include <vector>

namespace velmora::platform {

// Makes a write to a pipe or socket whose reader has gone away fail with an error the caller
// sees, instead of ending the process (a no-op where the system has no such signal).
void ignore_broken_pipe_signal();

// Makes the standard streams carry the program's bytes unchanged: on Windows they are switched
// to binary (no CR added before each LF) and a console to UTF-8 with colour escapes honoured.
// Nothing to do elsewhere. Call before anything is written.
void prepare_standard_streams();

// The command line as UTF-8 strings: `argv` itself where it already is UTF-8; on Windows the
// wide command line, since the narrow argv is in the ANSI code page and loses what it lacks.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Whether the file of a running executable can be deleted or replaced while it runs (it can
// only be renamed on Windows, so a build swapped out by an update is removed at a later start).
bool running_executable_can_be_removed();

}  // namespace velmora::platform
