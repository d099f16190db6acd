#include "main/render_command.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "console/styled_text.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "studio/video_render.hpp"
#include "theme/theme.hpp"

namespace velmora::commands {

void ProgressLine::update(const studio::RenderProgress& p) {
  const auto now = Clock::now();
  // A few redraws a second are enough to look live and cost nothing next to the render.
  if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  std::string line = "\r";
  if (p.frames_total && *p.frames_total > 0) {
    const std::uint64_t total = *p.frames_total;
    const std::uint64_t percent = p.frames_done * 100 / total;
    constexpr std::uint64_t kWidth = 24;
    const std::uint64_t filled = std::min(p.frames_done * kWidth / total, kWidth);
    line.push_back('[');
    line.append(filled, '#');
    line.append(kWidth - filled, '-');
    line.append("] ");
    line.append(std::to_string(p.frames_done));
    line.push_back('/');
    line.append(std::to_string(total));
    line.append(" frames ");
    line.append(std::to_string(percent));
    line.push_back('%');
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    if (p.frames_done > 0) {
      const double left =
          elapsed / static_cast<double>(p.frames_done) * static_cast<double>(total - p.frames_done);
      line.append(", ");
      line.append(std::to_string(static_cast<std::uint64_t>(left + 0.5)));
      line.append("s left");
    }
  } else {
    line.append("Rendering: ");
    line.append(std::to_string(p.frames_done));
    line.append(" frames");
  }
  // Blank out what a longer previous line left behind.
  const std::size_t length = line.size();
  if (length < previous_length_) line.append(previous_length_ - length, ' ');
  previous_length_ = length;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressLine::clear() {
  if (!drawn_) return;
  std::string blank(previous_length_ + 1, ' ');
  blank.front() = '\r';
  blank.push_back('\r');
  std::fwrite(blank.data(), 1, blank.size(), stderr);
  std::fflush(stderr);
  drawn_ = false;
}

asio::awaitable<studio::CommandResult> run_render_command(const cli::RenderCommand& command,
                                                          studio::Session& session) {
  using studio::CommandResult;
  studio::VideoRenderRequest request;
  request.input = command.input;
  request.output = command.output.value_or(studio::default_render_output(command.input));
  request.theme = theme::theme_from_cli_text(command.theme);
  request.aspect = command.aspect;
  request.fps = command.fps;
  request.allow_truncated = command.allow_truncated;
  std::vector<capture::ClickPoint> from_file;
  if (command.clicks_file) {
    auto read = studio::read_clicks_file(*command.clicks_file);
    if (!read.has_value()) co_return CommandResult::failure(read.error());
    from_file = std::move(read.value());
  }
  request.clicks = studio::merge_clicks(std::move(from_file), command.clicks);

  platform::install_interrupt_handlers();
  request.cancel = &platform::interrupt_requested();
  ProgressLine progress;
  if (platform::stderr_is_terminal())
    request.progress = [&progress](const studio::RenderProgress& p) { progress.update(p); };

  const auto admitted = co_await session.render_video(request);
  progress.clear();
  // The command line's session has no queue limit, so it never answers busy.
  if (admitted.is_busy()) co_return CommandResult::failure("The studio is busy with another render");
  const auto& rendered = admitted.outcome();
  if (!rendered.has_value()) {
    if (platform::interrupt_exit_code() != 0) co_return CommandResult::already_reported();
    co_return CommandResult::failure(rendered.error());
  }
  console::print_line(console::StyledText{"SUCCESS! Studio render exported to: " + request.output + " (" +
                                              std::to_string(rendered.value().frames) + " frames, " +
                                              std::to_string(rendered.value().bytes) + " bytes)",
                                          console::Colour::Green, true}
                          .render());
  co_return CommandResult::success();
}

}  // namespace velmora::commands
