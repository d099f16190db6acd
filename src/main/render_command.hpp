#pragma once
// `velmora render`: the console face of the studio's video render.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/redrawn_line.hpp"
#include "main/cli.hpp"
#include "studio/command_result.hpp"
#include "studio/session.hpp"
#include "studio/video_render.hpp"

namespace velmora::commands {

// One line on standard error, redrawn in place: frames done (of the estimated total), percent
// and time left once there is a total, fitted to the terminal's width.
class ProgressLine {
 public:
  void update(const studio::RenderProgress& p);
  // Blanks the line, so the next output starts on a clean one.
  void clear();
  // Leaves the line as it stands and moves to the next.
  void end() { line_.end(); }
  bool drawn() const { return line_.drawn(); }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_draw_;
  console::RedrawnLine line_;
};

// "SUCCESS! Studio render exported to: OUTPUT (N frames, B bytes)", coloured as the console
// rule says, with control characters in OUTPUT escaped as in error lines.
std::string success_line(const std::string& output, std::uint64_t frames, std::uint64_t bytes);

// "Warning: TEXT" on standard error.
void warn(const std::string& text);

// Warns when the -t text names no theme: render and record fall back to EmeraldGold, as the
// synthetic commands do silently.
void warn_if_unknown_theme(const std::string& text);

// After work stopped by Ctrl-C or a termination request: one line on standard error, "WHAT
// stopped by CAUSE: KEPT", starting on a fresh line (after the progress line, if one is drawn,
// left as it stood).
void report_stop(ProgressLine* progress, const std::string& what, const std::string& kept);

// Renders, drawing a progress line on standard error when that is a terminal, and prints the
// success line, after a warning for clicks later than the recording. A Ctrl-C or termination
// request stops the render, which reports what it kept and then counts as already reported;
// platform::interrupt_exit_code() tells the exit code.
asio::awaitable<studio::CommandResult> run_render_command(const cli::RenderCommand& command,
                                                          studio::Session& session);

}  // namespace velmora::commands
