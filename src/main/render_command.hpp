#pragma once
// `velmora render`: the console face of the studio's video render.
#include <asio/awaitable.hpp>

#include "main/cli.hpp"
#include "studio/command_result.hpp"
#include "studio/session.hpp"

namespace velmora::commands {

// Renders, drawing a progress line on standard error when that is a terminal, and prints the
// success line. A Ctrl-C or termination request stops the render, which then counts as already
// reported; platform::interrupt_exit_code() tells the exit code.
asio::awaitable<studio::CommandResult> run_render_command(const cli::RenderCommand& command,
                                                          studio::Session& session);

}  // namespace velmora::commands
