#pragma once
// `velmora render`: the console face of the studio's video render.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

#include "main/cli.hpp"
#include "studio/command_result.hpp"
#include "studio/session.hpp"
#include "studio/video_render.hpp"

namespace velmora::commands {

// One line on standard error, redrawn in place: frames done (of the estimated total), percent
// and time left once there is a total.
class ProgressLine {
 public:
  void update(const studio::RenderProgress& p);
  // Blanks the line, so the next output starts on a clean one.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_draw_;
  bool drawn_ = false;
  std::size_t previous_length_ = 0;
};

// Renders, drawing a progress line on standard error when that is a terminal, and prints the
// success line. A Ctrl-C or termination request stops the render, which then counts as already
// reported; platform::interrupt_exit_code() tells the exit code.
asio::awaitable<studio::CommandResult> run_render_command(const cli::RenderCommand& command,
                                                          studio::Session& session);

}  // namespace velmora::commands
