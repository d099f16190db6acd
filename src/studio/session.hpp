#pragma once
// The studio's use cases, the same for every front end: start, click, stop and render,
// snapshot, presets and status over the process's one recording. A front end adds its wire
// format and its FrontEndRules, nothing else.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/outcome.hpp"
#include "source/recorder.hpp"
#include "platform/output_file.hpp"
#include "runtime/async_mutex.hpp"
#include "studio/render.hpp"
#include "studio/video_render.hpp"
#include "theme/theme.hpp"

namespace velmora::studio {

// How a front end reads the theme text it is given (nothing when the client gave none).
struct ThemeRule {
  enum class Match {
    IgnoringCase,  // full Unicode case folding, as on the command line
    Exact,         // the name byte for byte
    Always,        // the text is not read: always the fallback
  };
  Match match;
  theme::CanvasTheme fallback;  // for absent or unrecognised text

  theme::CanvasTheme resolve(std::optional<std::string_view> text) const;
};

// Where a front end lets outputs go.
struct PathRule {
  // Render paths must stay inside the working directory and name a .gif file; checked
  // before anything is stopped, so a refused request leaves the recording running.
  bool confine_renders = false;
  // How every output file of the front end is opened.
  platform::OutputOptions output;

  // Why a render may not write `path` under this rule; nothing when it may.
  std::optional<std::string> refuse_render(const std::string& path) const;
};

// Whether a client-supplied output path stays inside the working directory:
// relative, with no root, drive or ".." component.
bool is_contained_relative_path(const std::string& path);

struct ClickPosition {
  float x;  // as stored: the requested values narrowed to single precision
  float y;
};

struct RenderRequest {
  theme::CanvasTheme theme;
  std::string path;
  HaloRule halo;
  platform::OutputOptions output;
  // Told the stopped recording before its frames are rendered (the demo's progress lines).
  std::function<void(const source::SyntheticRecording&)> on_stopped;
};

struct Rendered {
  std::uint64_t bytes;
  std::uint32_t frames;
};

struct SnapshotRequest {
  theme::CanvasTheme theme;
  std::string path;
  platform::OutputOptions output;
};

// The defaults that tell one front end from another. Each front end has exactly one.
struct FrontEndRules {
  ThemeRule render_theme;
  ThemeRule snapshot_theme;
  std::string gif_path;       // when the client names no render path
  std::string snapshot_path;  // when the client names no snapshot path
  HaloRule halo;
  PathRule paths;

  // A render or snapshot request from what the client gave (nothing where it gave nothing).
  RenderRequest render_request(std::optional<std::string_view> theme_text,
                               std::optional<std::string> path) const;
  SnapshotRequest snapshot_request(std::optional<std::string_view> theme_text,
                                   std::optional<std::string> path) const;
};

// A render or capture: either refused for want of a place (only a session with a queue
// limit refuses) or run to its outcome.
template <typename T>
class Admitted {
 public:
  static Admitted busy() { return Admitted{}; }
  static Admitted ran(base::Outcome<T> outcome) {
    Admitted a;
    a.outcome_.emplace(std::move(outcome));
    return a;
  }
  bool is_busy() const { return !outcome_; }
  // Only when not busy.
  const base::Outcome<T>& outcome() const { return *outcome_; }

 private:
  std::optional<base::Outcome<T>> outcome_;
};

// The catalogue every front end presents, each in its own words.
struct Presets {
  std::span<const theme::ThemeInfo> themes = theme::kThemes;
  std::span<const theme::AspectRatioPreset> aspect_ratios = theme::kAspectRatios;
  unsigned default_padding = theme::kDefaultPadding;
  unsigned default_corner_radius = theme::kDefaultCornerRadius;
};

// How many renders and captures may run at once, and how many more may wait.
struct RenderPolicy {
  std::size_t slots = 1;  // 0 counts as 1
  // Renders and captures beyond the running ones that may wait for a slot; the next one is
  // refused as busy. Nothing: every one waits its turn.
  std::optional<std::size_t> queue_limit;
  // Whether the last render or capture out hands the frames' memory back to the system. A process
  // that lives on (the HUD, the MCP server) wants it; a one-shot command about to exit does not:
  // on many processors unmapping that memory page by page took 20 ms after a short render.
  bool return_memory_when_idle = true;
};

class Session {
 public:
  explicit Session(std::shared_ptr<source::RecorderState> recorder, RenderPolicy policy = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A recording that is already running starts afresh.
  asio::awaitable<void> start();
  // Stored only while a recording runs; the position is answered either way. A coordinate
  // the client did not give is the frame's centre.
  asio::awaitable<ClickPosition> click(std::optional<double> x, std::optional<double> y);
  // Takes a place, then the output path, then a render slot, and only then stops the
  // recording: a waiting render holds no frames, and a refused one leaves the recording
  // running. Renders to one path run one after the other.
  asio::awaitable<Admitted<Rendered>> stop_and_render(RenderRequest request);
  // The same places, path order and slots as renders; the recording is not touched.
  asio::awaitable<Admitted<std::uint64_t>> snapshot(SnapshotRequest request);
  // Frames a recording file or PNG folder (render_video), with the same places, path order and
  // slots as renders; the recording is not touched.
  asio::awaitable<Admitted<VideoRenderResult>> render_video(VideoRenderRequest request);

  static Presets presets() { return {}; }
  // One atomic load, no lock.
  bool is_recording() const { return recorder_->is_recording(); }

 private:
  class Place;
  struct Turn;
  // Nothing when every place is taken.
  asio::awaitable<std::unique_ptr<Turn>> wait_for_turn(const std::string& path);
  bool admit();
  void leave();
  std::shared_ptr<runtime::AsyncMutex> lock_for_path(const std::string& path);

  std::shared_ptr<source::RecorderState> recorder_;
  runtime::AsyncSemaphore slots_;
  // Renders and captures let in (running or waiting); none when every one may wait.
  const std::optional<std::size_t> places_;
  const bool return_memory_;
  std::atomic<std::size_t> in_flight_{0};
  std::mutex path_locks_mutex_;
  std::map<std::string, std::weak_ptr<runtime::AsyncMutex>> path_locks_;
};

}  // namespace velmora::studio
