#include "main/commands.hpp"

#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "main/styled_text.hpp"
#include "studio/export.hpp"
#include "studio/parallel_render.hpp"
#include "studio/theme.hpp"

namespace velmora::commands {

using console::Colour;
using console::StyledText;

asio::awaitable<studio::Status> run_demo_command(std::string theme_text, std::string output,
                                                 std::shared_ptr<capture::RecorderState> recorder) {
  console::print_line(
      StyledText{"[+] Synthesizing 60FPS desktop frames & tracking cursor clicks...", Colour::Green, true}
          .render());
  const studio::CanvasTheme theme = studio::theme_from_cli_text(theme_text);

  co_await recorder->start_recording();
  co_await recorder->register_click(500.0f, 320.0f);
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await pause.async_wait(asio::use_awaitable);
  co_await recorder->register_click(840.0f, 480.0f);
  const capture::RecordingResult recording = co_await recorder->stop_recording();

  const std::size_t frames = recording.frame_count;
  console::print_line(StyledText{"[+] Applying Cubic-Bezier auto-zoom on " + std::to_string(frames) +
                                     " frames...",
                                 Colour::Cyan, false}
                          .render());
  // Compositing and encoding are streamed frame by frame, so the encoder line comes first.
  console::print_line(
      StyledText{"[+] Encoding zero-ffmpeg native animated GIF...", Colour::Yellow, false}.render());
  const auto written = co_await studio::render_recording_async(
      recording, theme, [](std::size_t i) { return static_cast<float>(12 + 3 * (i % 8)); }, output, {},
      studio::RenderPool::shared());
  if (!written.ok()) co_return studio::Status::failure(written.error());

  console::print_line(StyledText{"SUCCESS! Studio demo exported to: " + output + " (" +
                                     std::to_string(written.value()) + " bytes, " +
                                     std::to_string(frames) + " frames)",
                                 Colour::Green, true}
                          .render());
  co_return studio::ok_status();
}

studio::Status run_capture_command(const std::string& theme_text, const std::string& output) {
  const studio::CanvasTheme theme = studio::theme_from_cli_text(theme_text);
  const auto written = studio::render_snapshot(theme, output);
  if (!written.ok()) return studio::Status::failure(written.error());
  console::print_line(StyledText{"SUCCESS! Studio snapshot exported to: " + output + " (" +
                                     std::to_string(written.value()) + " bytes)",
                                 Colour::Green, true}
                          .render());
  return studio::ok_status();
}

}  // namespace velmora::commands
