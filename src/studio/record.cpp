#include "studio/record.hpp"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "media/lossless_capture_writer.hpp"
#include "media/output_kind.hpp"
#include "overlay/cursor_files.hpp"
#include "platform/output_file.hpp"
#include "platform/output_probe.hpp"
#include "platform/platform.hpp"
#include "studio/key_captions.hpp"
#ifdef VELMORA_HAVE_X11
#include "platform/x11/click_source.hpp"
#include "platform/x11/cursor_source.hpp"
#include "platform/x11/screen_capture.hpp"
#elif defined(_WIN32)
#include "platform/windows/gdi_screen_capture.hpp"
#include "platform/windows/mouse_hook_clicks.hpp"
#endif

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;
using Clock = capture::MonotonicClock;

constexpr auto kPollPeriod = std::chrono::milliseconds(50);
constexpr int kPollsPerStatus = 4;

struct Sources {
  std::string display;
  capture::ScreenRegion region;
  std::unique_ptr<capture::ScreenCapture> screen;
  std::unique_ptr<capture::ClickSource> clicks;  // empty: recording without clicks
  std::optional<std::string> clicks_warning;
  std::unique_ptr<capture::CursorSource> cursor;  // empty: the pointer is painted into the frames
};

base::Outcome<Sources> open_sources(const CaptureRequest& request) {
#ifdef VELMORA_HAVE_X11
  platform::x11::CaptureOptions options;
  options.display = request.display;
  options.region = request.region;
  // The pointer goes to a track of its own where the display can report it, and the frames
  // are grabbed without it; elsewhere it stays painted in.
  auto cursor = platform::x11::X11CursorSource::open(request.display, request.region);
  options.draw_cursor = !cursor.has_value();
  auto screen = platform::x11::X11ScreenCapture::open(options);
  if (!screen.has_value()) return base::unexpected(screen.error());
  Sources sources;
  if (cursor.has_value()) sources.cursor = std::move(cursor.value());
  // The display the screen came from, so both listen to the same server even if DISPLAY is
  // read differently later.
  const std::optional<std::string> display = screen.value()->display_name();
  const capture::ScreenRegion region = screen.value()->region();
  sources.display = *display;
  sources.region = region;
  sources.screen = std::move(screen.value());
  auto clicks = platform::x11::X11ClickSource::open(display, region);
  if (clicks.has_value()) {
    sources.clicks = std::move(clicks.value());
  } else {
    sources.clicks_warning = clicks.error();
  }
  return sources;
#elif defined(_WIN32)
  // One desktop: nothing to choose but the region.
  if (request.display)
    return base::unexpected("--display names an X display; on Windows the desktop is recorded (choose a part of it "
                            "with --region)");
  auto screen = platform::windows::GdiScreenCapture::open(request.region);
  if (!screen.has_value()) return base::unexpected(screen.error());
  Sources sources;
  sources.display = "the Windows desktop";
  sources.region = screen.value()->region();
  auto clicks = platform::windows::MouseHookClickSource::open(sources.region);
  sources.screen = std::move(screen.value());
  if (clicks.has_value()) {
    sources.clicks = std::move(clicks.value());
  } else {
    sources.clicks_warning = clicks.error();
  }
  return sources;
#else
  (void)request;
  return base::unexpected(
      "Recording the screen is not available on this system; record it with another tool and frame the "
      "video with `velmora render`");
#endif
}

// Stops the capture when asked and reports its progress, on its own thread, so neither waits
// for a grab.
class Watcher {
 public:
  Watcher(const CaptureRequest& request, capture::LiveFrameSource& live, capture::ClickSource* clicks,
          media::LosslessCaptureWriter& writer, Clock::time_point start)
      : request_(request), live_(live), clicks_(clicks), writer_(writer), start_(start) {
    thread_ = std::thread([this] { run(); });
  }
  ~Watcher() { finish(); }

  // Ends the thread; the presses taken so far stay in presses().
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    take_presses();
  }
  const std::vector<capture::ButtonPress>& presses() const { return presses_; }

 private:
  void take_presses() {
    if (!clicks_) return;
    for (auto& p : clicks_->take_presses()) presses_.push_back(p);
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (int tick = 0; !done_; ++tick) {
      wake_.wait_for(lock, kPollPeriod, [this] { return done_; });
      if (done_) break;
      if (request_.stop_requested && request_.stop_requested()) live_.stop();
      take_presses();
      if (request_.on_status && tick % kPollsPerStatus == 0) {
        CaptureStatus status;
        status.elapsed_ms = capture::elapsed_ms(Clock::now(), start_);
        status.clicks = presses_.size();
        status.frames = writer_.frames_written();
        status.dropped = live_.dropped_frames() + writer_.frames_dropped();
        request_.on_status(status);
      }
    }
  }

  const CaptureRequest& request_;
  capture::LiveFrameSource& live_;
  capture::ClickSource* clicks_;
  media::LosslessCaptureWriter& writer_;
  Clock::time_point start_;
  std::vector<capture::ButtonPress> presses_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// The track timed from the first frame, as the clicks are: what came before it is where the
// pointer stood when the first frame was grabbed.
capture::CursorTrack cursor_from_first_frame(capture::CursorTrack track, std::uint64_t origin) {
  std::vector<capture::CursorSample> samples;
  for (const capture::CursorSample& s : track.samples) {
    capture::CursorSample moved = s;
    moved.t_ms = s.t_ms > origin ? s.t_ms - origin : 0;
    if (!samples.empty() && samples.back().t_ms == moved.t_ms && moved.t_ms == 0)
      samples.back() = moved;
    else
      samples.push_back(moved);
  }
  track.samples = std::move(samples);
  return track;
}

}  // namespace

base::Outcome<CaptureSummary> capture_screen(const CaptureRequest& request) {
  auto sources = open_sources(request);
  if (!sources.has_value()) return base::unexpected(sources.error());
  Sources& s = sources.value();
  if (s.clicks_warning && request.on_warning)
    request.on_warning(*s.clicks_warning + "; recording without clicks");

  const capture::FrameSize size = s.screen->frame_size();
  media::LosslessCaptureWriter writer;
  if (auto opened = writer.open(request.raw_path, size, request.fps); !opened.has_value())
    return base::unexpected(opened.error());

  const Clock::time_point start = Clock::now();
  auto live = capture::LiveFrameSource::create(*s.screen, request.fps, request.length, start);
  if (!live.has_value()) return base::unexpected(live.error());
  if (s.clicks) {
    if (auto started = s.clicks->start(start); !started.has_value()) {
      if (request.on_warning) request.on_warning(started.error() + "; recording without clicks");
      s.clicks.reset();
    }
  }

  std::unique_ptr<capture::KeySource> keys;
  if (request.keys) {
    auto listening = start_key_source(s.display, start);
    if (listening.has_value())
      keys = std::move(listening.value());
    else if (request.on_warning)
      request.on_warning(listening.error() + "; recording without keys");
  }
  if (s.cursor) {
    if (auto started = s.cursor->start(start); !started.has_value()) {
      // Too late to paint it in: the screen is already open without it.
      if (request.on_warning) request.on_warning(started.error() + "; recording without the pointer");
      s.cursor.reset();
    }
  }

  if (request.on_started) request.on_started(s.display, s.region);
  CaptureSummary summary;
  summary.size = size;
  summary.clicks_recorded = s.clicks != nullptr;
  std::optional<std::uint64_t> first_ms;
  std::uint64_t last_ms = 0;
  std::optional<std::string> failure;
  {
    Watcher watcher(request, *live.value(), s.clicks.get(), writer, start);
    base::RgbaFrame frame(size.width, size.height);
    for (;;) {
      const capture::FrameRead read = live.value()->read_next(frame);
      if (read.at_end()) break;
      if (read.failed()) {
        // What was grabbed before stays worth having (the X server went away, say).
        if (first_ms)
          summary.ended_early = read.error();
        else
          failure = read.error();
        break;
      }
      if (!first_ms) first_ms = read.timestamp_ms();
      last_ms = read.timestamp_ms();
      // A writer that failed (a full disk) ends the capture; keep() saves what it wrote.
      if (!writer.submit(frame, read.timestamp_ms()) && writer.failure()) break;
    }
    const std::uint64_t end_ms = capture::elapsed_ms(Clock::now(), start);
    if (s.clicks) s.clicks->stop();
    if (keys) keys->stop();
    if (s.cursor) s.cursor->stop();
    watcher.finish();
    const std::uint64_t origin = first_ms.value_or(0);
    if (keys) {
      summary.keys = shift_key_presses(keys->take_presses(), origin);
      summary.keys_recorded = true;
    }
    if (s.cursor) summary.cursor = cursor_from_first_frame(s.cursor->take_track(), origin);
    for (const auto& press : watcher.presses()) {
      capture::ClickPoint click = press.point;
      click.timestamp_ms = click.timestamp_ms > origin ? click.timestamp_ms - origin : 0;
      summary.clicks.push_back(click);
    }
    summary.duration_ms = std::max(end_ms, last_ms) - std::min(origin, end_ms);
  }
  if (failure) {
    writer.abort();
    return base::unexpected(*failure);
  }
  summary.dropped = live.value()->dropped_frames() + writer.frames_dropped();
  const std::optional<std::string> write_failure = writer.failure();
  const auto kept = writer.keep(request.fallback_path);
  if (!kept.has_value()) {
    if (write_failure) return base::unexpected("Failed to write capture file " + request.raw_path + ": " +
                                               *write_failure + " (no frame reached the file)");
    return base::unexpected(kept.error());
  }
  summary.path = kept.value().path;
  summary.bytes = kept.value().bytes;
  summary.frames = writer.frames_written();
  if (!kept.value().complete) summary.failure = write_failure.value_or("the disk took only part of it");
  return summary;
}

std::string clicks_json(const std::vector<capture::ClickPoint>& clicks) {
  std::string out = "[";
  for (std::size_t i = 0; i < clicks.size(); ++i) {
    if (i > 0) out += ",";
    // Capture pixels are whole numbers.
    out += "{\"t_ms\":" + std::to_string(clicks[i].timestamp_ms) +
           ",\"x\":" + std::to_string(static_cast<std::int64_t>(clicks[i].x)) +
           ",\"y\":" + std::to_string(static_cast<std::int64_t>(clicks[i].y)) + "}";
  }
  out += "]\n";
  return out;
}

base::Status write_clicks_file(const std::string& path, const std::vector<capture::ClickPoint>& clicks) {
  platform::OutputFile file;
  auto fail = [&](const std::string& reason) {
    file.abort();
    return base::unexpected("Failed to write clicks file " + path + ": " + reason);
  };
  if (!file.open(path)) return fail(file.error());
  const std::string text = clicks_json(clicks);
  if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size()) return fail("write failed");
  if (!file.commit()) return fail(file.error());
  return {};
}

namespace {

// Why the render's output and the folder that keeps the capture must not be used together: the
// output would replace capture.mkv or clicks.json, or be a frames folder that is, or holds, the
// kept folder (replacing it would take the capture). Checked before anything is captured.
std::optional<std::string> keep_raw_clash(const std::string& output, media::OutputKind kind, const std::string& dir) {
  const auto out = platform::resolve_output_target(output);
  const auto keep = platform::resolve_output_target(dir);
  if (!out.has_value() || !keep.has_value()) return std::nullopt;  // the writers say why
  const std::string& o = out.value().path;
  const std::string& k = keep.value().path;
  for (const char* kept : {"/capture.mkv", "/clicks.json"})
    if (o == k + kept)
      return "The output " + output + " is where --keep-raw keeps the capture's " + (kept + 1) +
             ": choose another output or folder";
  if (kind == media::OutputKind::PngFrames && (o == k || k.rfind(o + "/", 0) == 0))
    return "The output folder " + output + " would be replaced whole, with the folder " + dir +
           " that --keep-raw keeps the capture in: choose another output or folder";
  return std::nullopt;
}

// The folder the output's entry goes in ("." for a bare name; for "frames/", the folder
// "frames" is the entry).
fs::path output_folder(const std::string& output) {
  fs::path target(output);
  if (!target.has_filename()) target = target.parent_path();
  fs::path dir = target.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

std::string quoted_argument(const std::string& text) {
  if (!text.empty() && text.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:+=@%,") ==
                           std::string::npos)
    return text;
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A capture that outlived a failure: where it and its clicks are now.
struct Rescued {
  std::string capture;
  std::optional<std::string> clicks;  // empty: none recorded, or they could not be saved
  std::optional<std::string> keys;    // likewise
  std::optional<std::string> cursor;  // the same for the pointer's track
};

// Moves a capture out of its hidden name to a visible one beside the output, or into the
// working folder when that folder no longer takes files; it stays where it is when neither
// works. A kept one (--keep-raw) stays in its folder. The clicks go beside it.
Rescued rescue_capture(const RecordRequest& request, const std::optional<fs::path>& keep_dir,
                       const CaptureSummary& capture, bool hidden) {
  Rescued r;
  r.capture = capture.path;
  if (hidden) {
    std::error_code ec;
    const std::string beside = kept_capture_path(request.output, output_folder(request.output).string());
    fs::rename(capture.path, beside, ec);
    if (!ec) {
      r.capture = beside;
    } else {
      const std::string here = kept_capture_path(request.output, ".");
      if (fs::copy_file(capture.path, here, ec) && !ec) {
        fs::remove(capture.path, ec);
        r.capture = here;
      }
    }
  }
  if (capture.clicks_recorded) {
    fs::path clicks = keep_dir && fs::path(r.capture).parent_path() == *keep_dir
                          ? *keep_dir / "clicks.json"
                          : fs::path(r.capture).replace_extension().replace_extension(".clicks.json");
    if (keep_dir && fs::path(r.capture).parent_path() == *keep_dir && fs::exists(clicks)) {
      r.clicks = clicks.string();
    } else if (write_clicks_file(clicks.string(), capture.clicks).has_value()) {
      r.clicks = clicks.string();
    }
  }
  if (capture.keys_recorded) {
    const bool in_keep = keep_dir && fs::path(r.capture).parent_path() == *keep_dir;
    const fs::path keys = in_keep ? *keep_dir / "keys.json"
                                  : fs::path(r.capture).replace_extension().replace_extension(".keys.json");
    if ((in_keep && fs::exists(keys)) || capture::write_keys_file(keys.string(), capture.keys).has_value())
      r.keys = keys.string();
  }
  if (capture.cursor) {
    const bool in_keep_dir = keep_dir && fs::path(r.capture).parent_path() == *keep_dir;
    const fs::path track = in_keep_dir ? *keep_dir / "cursor.json"
                                       : fs::path(r.capture).replace_extension().replace_extension(".cursor.json");
    if ((in_keep_dir && fs::exists(track)) || overlay::write_cursor_track(track.string(), *capture.cursor).has_value())
      r.cursor = track.string();
  }
  return r;
}

// "REASON. The capture is kept in FILE (its clicks in FILE) (its pointer in FILE): render it
// with `velmora render FILE --cursor-track FILE --clicks FILE -o OUTPUT`".
std::string with_rescue(const std::string& reason, const RecordRequest& request, const Rescued& r) {
  std::string text = reason + ". The capture is kept in " + r.capture;
  std::string command = "velmora render " + quoted_argument(r.capture);
  if (r.clicks) {
    text += " (its clicks in " + *r.clicks + ")";
    command += " --clicks " + quoted_argument(*r.clicks);
  }
  if (r.keys) {
    text += " (its keys in " + *r.keys + ")";
    command += " --keys " + quoted_argument(*r.keys);
  }
  if (r.cursor) {
    text += " (its pointer in " + *r.cursor + ")";
    // Right after the capture, which it belongs to as much as the picture does.
    command.insert(std::string("velmora render ").size() + quoted_argument(r.capture).size(),
                   " --cursor-track " + quoted_argument(*r.cursor));
  }
  // With "=": a range such as -5.. must not read as an option of its own.
  const auto edits = capture::timeline_arguments(request.edits);
  for (std::size_t i = 0; i + 1 < edits.size(); i += 2) command += " " + edits[i] + "=" + quoted_argument(edits[i + 1]);
  command += " -o " + quoted_argument(request.output);
  return text + ": render it with `" + command + "`";
}

}  // namespace

base::Outcome<RecordResult> record_screen(const RecordRequest& request) {
  const auto kind = media::output_kind_for(request.output);
  if (!kind.has_value()) return base::unexpected(kind.error());
  // A recording is a video: a still picture output would fail only after the capture.
  if (kind.value() == media::OutputKind::Picture)
    return base::unexpected("Unsupported output format \"" + fs::path(request.output).extension().string() +
                            "\" for " + request.output +
                            ": a recording is a video (use .gif, .mp4, .webm or a "
                            "folder for PNG frames)");
  if (request.keep_raw_dir)
    if (auto clash = keep_raw_clash(request.output, kind.value(), *request.keep_raw_dir))
      return base::unexpected(*clash);
  if (auto reason = platform::unusable_path_reason(request.output))
    return base::unexpected("Failed to create output " + std::string(kind.value() == media::OutputKind::PngFrames ? "folder " : "file ") +
                            request.output + ": " + *reason);
  // A capture cannot be taken again: every fault of the output the render would meet at its
  // end is looked for now. The FIFO check holds the FIFO open until the render is done.
  auto probe = platform::probe_output(request.output, kind.value() == media::OutputKind::PngFrames);
  if (!probe.has_value()) return base::unexpected(probe.error());

  CaptureRequest capture = request.capture;
  std::optional<fs::path> keep_dir;
  if (request.keep_raw_dir) {
    keep_dir = fs::path(*request.keep_raw_dir);
    std::error_code ec;
    fs::create_directories(*keep_dir, ec);
    if (ec || !fs::is_directory(*keep_dir))
      return base::unexpected("Failed to create folder " + *request.keep_raw_dir + ": " +
                              (ec ? ec.message() : std::string("it is not a folder")));
    capture.raw_path = (*keep_dir / "capture.mkv").string();
  } else {
    capture.raw_path = temporary_capture_path(request.output);
  }
  capture.fallback_path = kept_capture_path(request.output, ".");

  auto captured = capture_screen(capture);
  if (!captured.has_value()) {
    // The hidden capture file is ours, not a name the user knows: the output is.
    const std::string hidden = "Failed to create capture file " + capture.raw_path + ": ";
    if (!keep_dir && captured.error().rfind(hidden, 0) == 0)
      return base::unexpected("Cannot record into " + request.output + ": the capture file beside it cannot be created: " +
                              captured.error().substr(hidden.size()));
    return base::unexpected(captured.error());
  }
  RecordResult result;
  result.capture = std::move(captured.value());
  // Removes the temporary capture however the render ends, unless it was rescued.
  struct Cleanup {
    std::optional<std::string> path;
    ~Cleanup() {
      if (!path) return;
      std::error_code ec;
      fs::remove(*path, ec);
    }
  } cleanup;
  const bool temporary = !keep_dir && result.capture.path == capture.raw_path;
  if (temporary) cleanup.path = result.capture.path;
  const auto rescue = [&](const std::string& reason) {
    cleanup.path.reset();
    return base::unexpected(with_rescue(reason, request, rescue_capture(request, keep_dir, result.capture, temporary)));
  };

  if (result.capture.failure) return rescue("Failed to write the capture: " + *result.capture.failure);
  if (keep_dir && result.capture.path == capture.raw_path) {
    if (auto saved = write_clicks_file((*keep_dir / "clicks.json").string(), result.capture.clicks);
        !saved.has_value())
      return rescue(saved.error());
    if (result.capture.keys_recorded)
      if (auto saved = capture::write_keys_file((*keep_dir / "keys.json").string(), result.capture.keys);
          !saved.has_value())
        return rescue(saved.error());
    if (result.capture.cursor)
      if (auto saved = overlay::write_cursor_track((*keep_dir / "cursor.json").string(), *result.capture.cursor);
          !saved.has_value())
        return rescue(saved.error());
  }
  if (result.capture.ended_early && request.capture.on_warning)
    request.capture.on_warning(*result.capture.ended_early + "; the capture ends there and what was grabbed is rendered");
  if (request.on_captured) request.on_captured(result.capture);

  VideoRenderRequest render;
  render.input = result.capture.path;
  render.output = request.output;
  render.theme = request.theme;
  render.clicks = result.capture.clicks;
  render.aspect = request.aspect;
  render.look = request.look;
  render.fps = request.fps.value_or(request.capture.fps);
  render.progress = request.progress;
  render.cancel = request.cancel;
  render.edits = request.edits;
  render.keys = result.capture.keys;
  render.cursor_track = result.capture.cursor;
  auto rendered = render_video(render);
  if (!rendered.has_value()) {
    // Abandoned on purpose: the user asked for nothing to be left.
    if (request.cancel && request.cancel->load()) return base::unexpected(rendered.error());
    return rescue(rendered.error());
  }
  result.render = rendered.value();
  return result;
}

std::string temporary_capture_path(const std::string& output) {
  fs::path target(output);
  // "frames/" names the folder "frames": its parent is where the capture goes.
  if (!target.has_filename()) target = target.parent_path();
  fs::path dir = target.parent_path();
  const std::string stem = ".velmora-record-" + std::to_string(platform::current().process_id());
  for (unsigned n = 0;; ++n) {
    std::string name = stem;
    if (n > 0) name.append("-").append(std::to_string(n));
    name.append(".mkv");
    const fs::path candidate = dir / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate.string();
  }
}

std::string kept_capture_path(const std::string& output, const std::string& dir) {
  fs::path target(output);
  if (!target.has_filename()) target = target.parent_path();
  std::string stem = target.stem().string();
  if (stem.empty() || stem == "." || stem == "..") stem = "velmora";
  for (unsigned n = 0;; ++n) {
    std::string name = stem;
    if (n > 0) name.append("-").append(std::to_string(n));
    // A bare name for the working folder, as the user would type it.
    const fs::path folder = dir == "." ? fs::path() : fs::path(dir);
    const fs::path candidate = folder / (name + ".capture.mkv");
    const fs::path clicks = folder / (name + ".clicks.json");
    const fs::path cursor = folder / (name + ".cursor.json");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec)) && !fs::exists(fs::symlink_status(clicks, ec)) &&
        !fs::exists(fs::symlink_status(cursor, ec)))
      return candidate.string();
  }
}

}  // namespace velmora::studio
