#include "main/render_command.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/text.hpp"
#include "console/line_writer.hpp"
#include "console/redrawn_line.hpp"
#include "console/styled_text.hpp"
#include "media/output_kind.hpp"
#include "overlay/cursor_files.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "studio/video_render.hpp"
#include "theme/theme.hpp"

namespace velmora::commands {

void ProgressLine::update(const studio::RenderProgress& p) {
  const auto now = Clock::now();
  // A few redraws a second are enough to look live and cost nothing next to the render.
  if (line_.drawn() && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  console::ProgressFigures figures{p.frames_done, p.frames_total, std::nullopt};
  if (p.frames_total && *p.frames_total > 0 && p.frames_done > 0) {
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double left =
        elapsed / static_cast<double>(p.frames_done) * static_cast<double>(*p.frames_total - p.frames_done);
    figures.seconds_left = static_cast<std::uint64_t>(left + 0.5);
  }
  line_.draw(console::progress_text(figures, console::RedrawnLine::columns()));
}

void ProgressLine::clear() { line_.clear(); }

std::string success_line(const std::string& output, std::uint64_t frames, std::uint64_t bytes) {
  // A path is the user's text: shown the way error lines show it, never as raw control codes.
  return console::StyledText{
      "SUCCESS! Studio render exported to: " + base::escape_control_characters(output) + " (" +
          std::to_string(frames) + " frames, " + std::to_string(bytes) + " bytes)",
      console::Colour::Green, true}
      .render();
}

void warn(const std::string& text) { console::write_line(console::Stream::Err, "Warning: " + text); }

void warn_if_unknown_theme(const std::string& text) {
  if (theme::theme_named(text)) return;
  warn("unknown theme " + base::debug_quoted(text) + ", using " +
       std::string(theme::theme_name(theme::CanvasTheme::EmeraldGold)) + " (themes: " + theme::theme_names() +
       ")");
}

void report_stop(ProgressLine* progress, const std::string& what, const std::string& kept) {
  // The progress line stays as it stood when the signal came, with the terminal's ^C after it;
  // the report goes on the next line.
  if (progress && progress->drawn())
    progress->end();
  else if (platform::stderr_is_terminal())
    console::write_text(console::Stream::Err, "\n");
  console::write_line(console::Stream::Err,
                      what + " stopped by " + platform::interrupt_cause() + ": " + kept);
}

asio::awaitable<studio::CommandResult> run_render_command(const cli::RenderCommand& command,
                                                          studio::Session& session) {
  using studio::CommandResult;
  studio::VideoRenderRequest request;
  request.input = command.input;
  request.output = command.output.value_or(studio::default_render_output(command.input));
  warn_if_unknown_theme(command.theme);
  request.theme = theme::theme_from_cli_text(command.theme);
  request.aspect = command.aspect;
  request.look = command.look;
  request.fps = command.fps;
  request.allow_truncated = command.allow_truncated;
  request.edits = command.edits;
  request.sound_input = command.audio_file;
  request.on_sound_left_out = [](const std::string& reason) { warn("the video has no sound: " + reason); };
  if (command.quality) {
    request.gif_quality = *command.quality;
    if (const auto kind = media::output_kind_for(request.output); kind && *kind != media::OutputKind::Gif)
      warn("--quality applies to GIF output only; it is ignored for " +
           base::escape_control_characters(request.output));
  }
  std::vector<source::ClickPoint> from_file;
  if (command.clicks_file) {
    auto read = studio::read_clicks_file(*command.clicks_file, &request.click_zooms);
    if (!read.has_value()) co_return CommandResult::failure(read.error());
    from_file = std::move(read.value());
  }
  request.clicks = studio::merge_clicks(std::move(from_file), command.clicks);
  if (command.keys_file) {
    auto keys = source::read_keys_file(*command.keys_file);
    if (!keys.has_value()) co_return CommandResult::failure(keys.error());
    request.keys = std::move(keys.value());
  }
  if (command.cursor_track_file) {
    auto track = overlay::read_cursor_track(*command.cursor_track_file);
    if (!track.has_value()) co_return CommandResult::failure(track.error());
    request.cursor_track = std::move(track.value());
  }

  platform::install_interrupt_handlers();
  request.cancel = &platform::interrupt_requested();
  ProgressLine progress;
  if (platform::stderr_is_terminal())
    request.progress = [&progress](const studio::RenderProgress& p) { progress.update(p); };

  const auto admitted = co_await session.render_video(request);
  const bool stopped = platform::interrupt_exit_code() != 0;
  if (!stopped) progress.clear();
  // The command line's session has no queue limit, so it never answers busy.
  if (admitted.is_busy()) co_return CommandResult::failure("The studio is busy with another render");
  const auto& rendered = admitted.outcome();
  if (!rendered.has_value()) {
    // A Ctrl-C that lands while the render fails for another reason is the user's stop too.
    if (rendered.error_kind() == base::ErrorKind::Cancelled || stopped) {
      report_stop(&progress, "Render",
                  "nothing was written to " + base::escape_control_characters(request.output) + "; " +
                      base::escape_control_characters(request.input) + " is untouched");
      co_return CommandResult::cancelled();
    }
    co_return CommandResult::failure(rendered.error());
  }
  progress.clear();
  const studio::VideoRenderResult& result = rendered.value();
  if (result.late_clicks > 0)
    warn(std::to_string(result.late_clicks) + (result.late_clicks == 1 ? " click is" : " clicks are") +
         " after the end of the recording (its last frame is at " + std::to_string(result.last_frame_ms) +
         " ms) and zoom" + (result.late_clicks == 1 ? "s" : "") +
         " nothing; click times are milliseconds from the first frame");
  console::print_line(success_line(request.output, result.frames, result.bytes));
  co_return CommandResult::success();
}

}  // namespace velmora::commands
