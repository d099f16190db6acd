#pragma once
// `velmora record`: the console face of recording the live screen into a studio render.
#include "main/cli.hpp"
#include "studio/outcome.hpp"

namespace velmora::commands {

// Records until --seconds are over or a first Ctrl-C (or termination request), showing a
// status line on standard error when that is a terminal, then renders what was captured with
// render's progress line and success line. A second Ctrl-C abandons the render and fails with
// an empty message; platform::interrupt_exit_code() then tells the exit code.
studio::Status run_record_command(const cli::RecordCommand& command);

}  // namespace velmora::commands
