#pragma once
// `velmora record`: the console face of recording the live screen into a studio render.
#include "main/cli.hpp"
#include "studio/command_result.hpp"

namespace velmora::commands {

// Records until --seconds are over or a first Ctrl-C (or termination request), showing a
// status line on standard error when that is a terminal, then renders what was captured with
// render's progress line and success line. A second Ctrl-C abandons the render, which then
// counts as already reported; platform::interrupt_exit_code() tells the exit code.
studio::CommandResult run_record_command(const cli::RecordCommand& command);

}  // namespace velmora::commands
