#include "main/commands.hpp"

#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "console/styled_text.hpp"
#include "main/cli.hpp"

namespace velmora::commands {
namespace {

using console::Colour;
using console::StyledText;

// The command line's defaults. Its file names are the parser's option defaults, which the
// commands always receive.
const studio::FrontEndRules kCommandLine{
    .render_theme = {studio::ThemeRule::Match::IgnoringCase, theme::CanvasTheme::EmeraldGold},
    .snapshot_theme = {studio::ThemeRule::Match::IgnoringCase, theme::CanvasTheme::EmeraldGold},
    .gif_path = cli::DemoCommand{}.output,
    .snapshot_path = cli::CaptureCommand{}.output,
    .halo = [](std::size_t i) { return static_cast<float>(12 + 3 * (i % 8)); },
    .paths = {},
};

void print(const std::string& text, Colour colour, bool bold) {
  console::print_line(StyledText{text, colour, bold}.render());
}

}  // namespace

asio::awaitable<base::Status> run_demo_command(std::string theme_text, std::string output,
                                               studio::Session& session) {
  print("[+] Synthesizing 60FPS desktop frames & tracking cursor clicks...", Colour::Green, true);
  studio::RenderRequest request = kCommandLine.render_request(theme_text, std::move(output));

  co_await session.start();
  co_await session.click(500.0, 320.0);
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await pause.async_wait(asio::use_awaitable);
  co_await session.click(840.0, 480.0);

  request.on_stopped = [](const source::SyntheticRecording& recording) {
    print("[+] Applying Cubic-Bezier auto-zoom on " + std::to_string(recording.frame_count) + " frames...",
          Colour::Cyan, false);
    // Compositing and encoding are streamed frame by frame, so the encoder line comes first.
    print("[+] Encoding zero-ffmpeg native animated GIF...", Colour::Yellow, false);
  };
  // Without a queue limit the session never answers busy.
  const auto done = co_await session.stop_and_render(request);
  const auto& rendered = done.outcome();
  if (!rendered.has_value()) co_return base::unexpected(rendered.error());
  print("SUCCESS! Studio demo exported to: " + request.path + " (" + std::to_string(rendered.value().bytes) +
            " bytes, " + std::to_string(rendered.value().frames) + " frames)",
        Colour::Green, true);
  co_return base::Status{};
}

asio::awaitable<base::Status> run_capture_command(std::string theme_text, std::string output,
                                                  studio::Session& session) {
  const studio::SnapshotRequest request = kCommandLine.snapshot_request(theme_text, std::move(output));
  const auto done = co_await session.snapshot(request);
  const auto& written = done.outcome();
  if (!written.has_value()) co_return base::unexpected(written.error());
  print("SUCCESS! Studio snapshot exported to: " + request.path + " (" + std::to_string(written.value()) +
            " bytes)",
        Colour::Green, true);
  co_return base::Status{};
}

}  // namespace velmora::commands
