#pragma once
// The parsed command line: at most one sub-command with its options.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "source/screen_source.hpp"
#include "studio/video_render.hpp"

#include "ui/hud_defaults.hpp"

namespace velmora::cli {

struct UiCommand {
  std::uint16_t port = ui::kDefaultHudPort;
};
struct DemoCommand {
  std::string theme = "EmeraldGold";
  std::string output = "velmora_demo.gif";
};
struct CaptureCommand {
  std::string theme = "CyberNeon";
  std::string output = "velmora_snapshot.png";
};
struct McpCommand {};
struct PresetsCommand {};
struct StatusCommand {};
struct UpdateCommand {
  std::string offer;
};
struct RenderCommand {
  std::string input;
  std::optional<std::string> output;  // empty: derived from the input's name
  std::string theme = "EmeraldGold";
  std::optional<std::string> clicks_file;
  std::vector<source::ClickPoint> clicks;  // the --click options, in the order given
  studio::RenderAspect aspect = studio::RenderAspect::Wide;
  studio::RenderLook look;
  std::optional<std::uint32_t> fps;  // 1..60; empty: the output kind's default
  bool allow_truncated = false;      // render a video that ends before its stated length
  source::TimelineEdits edits;      // --trim, --cut, --speed, --idle-limit, --click-offset
  std::optional<std::uint32_t> quality;  // GIF 1..100; empty: the GIF writer's default
  std::optional<std::string> keys_file;  // --keys: key presses shown as a caption
  std::optional<std::string> cursor_track_file;  // a pointer track to draw (look.cursor says how)
  std::optional<std::string> audio_file;  // the sound's file; empty: the input's own track
};

struct RecordCommand {
  std::string output = "velmora_record.gif";
  std::string theme = "EmeraldGold";
  std::optional<double> seconds;  // > 0; empty: until Ctrl-C
  std::optional<std::string> display;  // empty: DISPLAY
  std::optional<source::ScreenRegion> region;  // empty: the whole screen
  std::uint32_t fps = 30;  // of the capture, 1..60
  std::optional<std::uint32_t> output_fps;  // 1..60; empty: the capture's
  studio::RenderAspect aspect = studio::RenderAspect::Wide;
  studio::RenderLook look;
  std::optional<std::string> keep_raw;  // DIR for capture.mkv and clicks.json
  source::TimelineEdits edits;         // applied when the capture is rendered
  bool keys = false;                    // --keys: record the keys pressed and show them
  bool audio = false;                   // record the default sound source too
};

using Command = std::variant<UiCommand, DemoCommand, CaptureCommand, McpCommand, PresetsCommand,
                             StatusCommand, UpdateCommand, RenderCommand, RecordCommand>;

struct Cli {
  std::optional<Command> command;
};

// Either a command line to run, or the exit code of a request the parser already served
// (help and version: 0) or refused (usage error: 2).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};

ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err);

}  // namespace velmora::cli
