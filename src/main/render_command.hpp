#pragma once
// `velmora render`: the console face of the studio's video render.
#include "main/cli.hpp"
#include "studio/outcome.hpp"

namespace velmora::commands {

// Renders, drawing a progress line on standard error when that is a terminal, and prints the
// success line. A Ctrl-C or termination request stops the render and fails with an empty
// message (nothing to add); platform::interrupt_exit_code() then tells the exit code.
studio::Status run_render_command(const cli::RenderCommand& command);

}  // namespace velmora::commands
