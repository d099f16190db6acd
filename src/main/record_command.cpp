#include "main/record_command.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/text.hpp"
#include "source/screen_source.hpp"
#include "console/line_writer.hpp"
#include "console/redrawn_line.hpp"
#include "console/styled_text.hpp"
#include "main/record_backends.hpp"
#include "main/render_command.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "studio/record.hpp"
#include "theme/theme.hpp"

namespace velmora::commands {
namespace {

// "1:05.3" for 65.3 seconds.
std::string clock_text(std::uint64_t ms) {
  const std::uint64_t minutes = ms / 60000;
  const std::uint64_t seconds = ms / 1000 % 60;
  const std::uint64_t tenths = ms / 100 % 10;
  return std::to_string(minutes) + ":" + (seconds < 10 ? "0" : "") + std::to_string(seconds) + "." +
         std::to_string(tenths);
}

std::string plural(std::uint64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The recording's one line on a terminal, redrawn with a carriage return.
class StatusLine {
 public:
  void update(const studio::GrabStatus& s) {
    std::string line = "REC " + clock_text(s.elapsed_ms) + " | " + plural(s.clicks, "click");
    if (s.dropped > 0) line += " | " + std::to_string(s.dropped) + " dropped";
    if (s.spilled_from_ms) line += " | render behind, to file";
    line += " | Ctrl-C to stop";
    std::lock_guard lock(mutex_);
    line_.draw(std::move(line));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    line_.clear();
  }

 private:
  std::mutex mutex_;
  console::RedrawnLine line_;
};

}  // namespace

studio::CommandResult run_record_command(const cli::RecordCommand& command) {
  using studio::CommandResult;
  studio::RecordRequest request;
  request.output = command.output;
  warn_if_unknown_theme(command.theme);
  request.theme = theme::theme_from_cli_text(command.theme);
  request.aspect = command.aspect;
  request.look = command.look;
  request.keep_raw_dir = command.keep_raw;
  request.fps = command.output_fps;
  request.edits = command.edits;
  // The first back end this build has; none: the use case says recording is not available.
  if (!capture_backends().empty()) request.capture.backend = &capture_backends().front();
  request.sound = command.audio;
  request.capture.display = command.display;
  request.capture.region = command.region;
  request.capture.fps = command.fps;
  request.capture.keys = command.keys;
  // At least one millisecond: the parser lets through any length above zero.
  if (command.seconds)
    request.capture.length = std::chrono::milliseconds(
        std::max<std::int64_t>(1, static_cast<std::int64_t>(*command.seconds * 1000.0 + 0.5)));

  platform::install_interrupt_handlers();
  // The first Ctrl-C ends the capture and is then forgotten, so that only a second one
  // cancels the render (and decides the exit code).
  std::atomic<bool> stop_seen{false};
  request.capture.stop_requested = [&stop_seen] {
    if (!stop_seen.load() && platform::interrupt_requested().load()) {
      platform::clear_interrupt();
      stop_seen = true;
    }
    return stop_seen.load();
  };
  const bool terminal = platform::stderr_is_terminal();
  StatusLine status;
  if (terminal) request.capture.on_status = [&status](const studio::GrabStatus& s) { status.update(s); };
  request.capture.on_warning = [](const std::string& text) {
    console::write_line(console::Stream::Err, "Warning: " + text);
  };
  request.on_grabbed = [&](const studio::GrabSummary& c) {
    status.clear();
    // Ctrl-C pressed while the file was being finished still counts as the stopping one.
    if (!stop_seen && platform::interrupt_requested().load()) platform::clear_interrupt();
    const std::uint64_t tenths = (c.duration_ms + 50) / 100;
    const std::string seconds = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
    console::write_line(
        console::Stream::Err,
        "[+] Captured " + plural(c.frames, "frame") + " (" + std::to_string(c.size.width) + "x" +
            std::to_string(c.size.height) + ") in " + seconds + " s, " + std::to_string(c.dropped) +
            " dropped, " +
            (c.clicks_recorded ? plural(c.clicks.size(), "click") : std::string("clicks not recorded")) +
            (c.keys_recorded
                 ? ", " + std::to_string(c.keys.size()) + (c.keys.size() == 1 ? " key press" : " key presses")
                 : std::string()));
    console::print_line(console::StyledText{
        "[+] Rendering the capture into " + base::escape_control_characters(request.output) + "...",
        console::Colour::Cyan, false}
                            .render());
  };
  request.cancel = &platform::interrupt_requested();
  ProgressLine progress;
  if (terminal) request.progress = [&progress](const studio::RenderProgress& p) { progress.update(p); };

  request.capture.on_started = [&command](const std::string& display, const source::ScreenRegion& region) {
#if defined(_WIN32)
    const std::string source = display;  // the one desktop ("the Windows desktop")
#else
    const std::string source = "X display " + display;
#endif
    console::print_line(console::StyledText{"[+] Recording " + source + " (" +
                                                source::format_region(region) + ") at " +
                                                std::to_string(command.fps) + " fps...",
                                            console::Colour::Green, true}
                            .render());
  };
  const auto recorded = studio::record_screen(request);
  status.clear();
  progress.clear();
  if (!recorded.has_value()) {
    if (platform::interrupt_exit_code() != 0) return CommandResult::already_reported();
    return CommandResult::failure(recorded.error());
  }
  const auto& r = recorded.value().render;
  if (recorded.value().render_stopped)
    console::write_line(console::Stream::Err, "Warning: " + *recorded.value().render_stopped);
  console::print_line(success_line(request.output, r.frames, r.bytes));
  // Stopped by a second Ctrl-C: the exit code tells of the interruption.
  if (recorded.value().render_stopped && platform::interrupt_exit_code() != 0) return CommandResult::already_reported();
  return CommandResult::success();
}

}  // namespace velmora::commands
