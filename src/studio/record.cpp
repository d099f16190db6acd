#include "studio/record.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "media/input_source.hpp"
#include "media/lossless_grab_writer.hpp"
#include "media/output_kind.hpp"
#include "overlay/cursor_files.hpp"
#include "platform/output_file.hpp"
#include "platform/output_probe.hpp"
#include "platform/platform.hpp"
#include "studio/key_captions.hpp"
#include "studio/record_sound.hpp"

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;
using Clock = source::MonotonicClock;

constexpr auto kPollPeriod = std::chrono::milliseconds(50);
constexpr int kPollsPerStatus = 4;
// A press is stamped when its event is read, a moment before it is queued: clicks are taken as
// known up to this long before the watcher last looked.
constexpr std::uint64_t kClickLatencyMs = 20;
// The frames held for the render while recording, when the request does not say.
constexpr std::size_t kLiveQueueBytes = 176u << 20;
constexpr std::size_t kLiveQueueMinFrames = 8;

base::Outcome<source::RecordDevices> open_devices(const GrabRequest& request) {
  if (!request.backend)
    return base::unexpected(
        "Recording the screen is not available on this system; record it with another tool and frame the "
        "video with `velmora render`");
  return request.backend->open(source::RecordTarget{request.display, request.region});
}

// Where the grabbed frames go, on the grabbing thread. Times are ms from the first frame, each
// later than the one before.
class FrameTaker {
 public:
  virtual ~FrameTaker() = default;
  // False ends the capture (the file cannot take more).
  virtual bool take(base::RgbaFrame& frame, std::uint64_t t_ms) = 0;
  virtual std::uint64_t taken() const = 0;
  virtual std::uint64_t dropped() const = 0;
  virtual std::optional<std::uint64_t> spilled_from() const { return std::nullopt; }
  // For the status: the time from which the frames go to a file now, while they do.
  virtual std::optional<std::uint64_t> spilling_now() const { return spilled_from(); }
  // The first frame's time on the capture's clock (ms from its start), before it is taken.
  virtual void first_frame(std::uint64_t /*ms*/) {}
  // On the watcher's thread: every press so far (ms from the capture's start), and that none
  // up to `known_ms` (same clock) is missing.
  virtual void presses_known(const std::vector<source::ButtonPress>&, std::uint64_t /*known_ms*/) {}
  // The listeners were stopped: what they hold is about to be taken from them.
  virtual void listening_ended() {}
};

// Every frame to the lossless file.
class FileTaker final : public FrameTaker {
 public:
  explicit FileTaker(media::LosslessGrabWriter& writer) : writer_(writer) {}
  bool take(base::RgbaFrame& frame, std::uint64_t t_ms) override {
    return writer_.submit(frame, t_ms) || !writer_.failure();
  }
  std::uint64_t taken() const override { return writer_.frames_written(); }
  std::uint64_t dropped() const override { return writer_.frames_dropped(); }

 private:
  media::LosslessGrabWriter& writer_;
};

// Stops the capture when asked, reports its progress and gathers the clicks, on its own
// thread, so neither waits for a grab. A click listener that loses its display ends the
// capture too: the screen is gone with it, and the clicks would silently stop.
class Watcher {
 public:
  Watcher(const GrabRequest& request, source::LiveFrameSource& live, source::ClickSource* clicks,
          FrameTaker& taker, Clock::time_point start)
      : request_(request), live_(live), clicks_(clicks), taker_(taker), start_(start) {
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
  const std::vector<source::ButtonPress>& presses() const { return presses_; }
  std::optional<std::string> clicks_failure() const {
    std::lock_guard lock(mutex_);
    return clicks_failure_;
  }

 private:
  void take_presses() {
    const std::uint64_t now = source::elapsed_ms(Clock::now(), start_);
    if (clicks_)
      for (auto& p : clicks_->take_presses()) presses_.push_back(p);
    taker_.presses_known(presses_, now > kClickLatencyMs ? now - kClickLatencyMs : 0);
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (int tick = 0; !done_; ++tick) {
      wake_.wait_for(lock, kPollPeriod, [this] { return done_; });
      if (done_) break;
      if (request_.stop_requested && request_.stop_requested()) live_.stop();
      take_presses();
      if (clicks_ && !clicks_failure_) {
        if (auto failed = clicks_->failure()) {
          clicks_failure_ = std::move(failed);
          live_.stop();
        }
      }
      if (request_.on_status && tick % kPollsPerStatus == 0) {
        GrabStatus status;
        status.elapsed_ms = source::elapsed_ms(Clock::now(), start_);
        status.clicks = presses_.size();
        status.frames = taker_.taken();
        status.dropped = live_.dropped_frames() + taker_.dropped();
        status.spilled_from_ms = taker_.spilling_now();
        request_.on_status(status);
      }
    }
  }

  const GrabRequest& request_;
  source::LiveFrameSource& live_;
  source::ClickSource* clicks_;
  FrameTaker& taker_;
  Clock::time_point start_;
  std::vector<source::ButtonPress> presses_;
  std::optional<std::string> clicks_failure_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// The track timed from the first frame, as the clicks are: what came before it is where the
// pointer stood when the first frame was grabbed.
source::CursorTrack cursor_from_first_frame(source::CursorTrack track, std::uint64_t origin) {
  std::vector<source::CursorSample> samples;
  for (const source::CursorSample& s : track.samples) {
    source::CursorSample moved = s;
    moved.t_ms = s.t_ms > origin ? s.t_ms - origin : 0;
    if (!samples.empty() && samples.back().t_ms == moved.t_ms && moved.t_ms == 0)
      samples.back() = moved;
    else
      samples.push_back(moved);
  }
  track.samples = std::move(samples);
  return track;
}

// A capture whose devices are open and whose frames have somewhere to go.
struct Grabbing {
  source::RecordDevices devices;
  std::unique_ptr<source::KeySource> keys;  // with GrabRequest::keys, when listening began
  std::unique_ptr<source::LiveFrameSource> live;
  Clock::time_point start;
  std::unique_ptr<RecordSound> sound;  // with GrabRequest::sound_path
};

base::Outcome<Grabbing> start_grabbing(const GrabRequest& request, source::RecordDevices devices) {
  if (devices.clicks_warning && request.on_warning)
    request.on_warning(*devices.clicks_warning + "; recording without clicks");
  Grabbing g;
  g.start = Clock::now();
  auto live = source::LiveFrameSource::create(*devices.screen, request.fps, request.length, g.start);
  if (!live.has_value()) return base::unexpected(live.error());
  g.live = std::move(live.value());
  if (devices.clicks) {
    if (auto started = devices.clicks->start(g.start); !started.has_value()) {
      if (request.on_warning) request.on_warning(started.error() + "; recording without clicks");
      devices.clicks.reset();
    }
  }
  if (request.keys && devices.keys) {
    if (auto started = devices.keys->start(g.start); started.has_value())
      g.keys = std::move(devices.keys);
    else if (request.on_warning)
      request.on_warning(started.error() + "; recording without keys");
  } else if (request.keys) {
    auto listening = start_key_source(devices.display, g.start);
    if (listening.has_value())
      g.keys = std::move(listening.value());
    else if (request.on_warning)
      request.on_warning(listening.error() + "; recording without keys");
  }
  if (devices.cursor) {
    if (auto started = devices.cursor->start(g.start); !started.has_value()) {
      // Too late to paint it in: the screen is already open without it.
      if (request.on_warning) request.on_warning(started.error() + "; recording without the pointer");
      devices.cursor.reset();
    }
  }
  if (!request.sound_path.empty()) {
    g.sound = std::make_unique<RecordSound>();
    g.sound->start(request.sound_path, g.start, request.on_warning, std::move(devices.sound));
  }
  g.devices = std::move(devices);
  if (request.on_started) request.on_started(g.devices.display, g.devices.region);
  return g;
}

// What the grabs gave; summary has size, clicks, duration and ended_early filled.
struct Grabbed {
  GrabSummary summary;
  std::optional<std::string> failure;  // before the first frame: nothing was captured
};

// Grabs until the length is over, a stop is asked for, a grab fails or the taker refuses.
Grabbed grab_frames(const GrabRequest& request, Grabbing& g, FrameTaker& taker) {
  Grabbed out;
  GrabSummary& summary = out.summary;
  summary.size = g.devices.screen->frame_size();
  summary.clicks_recorded = g.devices.clicks != nullptr;
  std::optional<std::uint64_t> first_ms;
  std::uint64_t last_ms = 0;
  std::optional<std::uint64_t> last_t;
  Watcher watcher(request, *g.live, g.devices.clicks.get(), taker, g.start);
  base::RgbaFrame frame(summary.size.width, summary.size.height);
  for (;;) {
    const source::FrameRead read = g.live->read_next(frame);
    if (read.at_end()) break;
    if (read.failed()) {
      // What was grabbed before stays worth having (the X server went away, say).
      if (first_ms)
        summary.ended_early = read.error();
      else
        out.failure = read.error();
      break;
    }
    if (!first_ms) {
      first_ms = read.timestamp_ms();
      taker.first_frame(*first_ms);
      if (g.sound) g.sound->first_frame(*first_ms);
    }
    last_ms = read.timestamp_ms();
    // As the capture file stamps them: from the first frame, each at least 1 ms after the last.
    std::uint64_t t = read.timestamp_ms() - *first_ms;
    if (last_t && t <= *last_t) t = *last_t + 1;
    last_t = t;
    if (request.on_frame) request.on_frame(frame, t);
    if (!taker.take(frame, t)) break;
  }
  const std::uint64_t end_ms = source::elapsed_ms(Clock::now(), g.start);
  if (g.devices.clicks) g.devices.clicks->stop();
  if (g.keys) g.keys->stop();
  if (g.devices.cursor) g.devices.cursor->stop();
  taker.listening_ended();
  watcher.finish();
  if (auto lost = watcher.clicks_failure(); lost && !summary.ended_early && !out.failure) {
    if (first_ms)
      summary.ended_early = *lost;
    else
      out.failure = *lost;
  }
  const std::uint64_t origin = first_ms.value_or(0);
  if (g.keys) {
    summary.keys = shift_key_presses(g.keys->take_presses(), origin);
    summary.keys_recorded = true;
  }
  if (g.devices.cursor) summary.cursor = cursor_from_first_frame(g.devices.cursor->take_track(), origin);
  for (const auto& press : watcher.presses()) {
    source::ClickPoint click = press.point;
    click.timestamp_ms = click.timestamp_ms > origin ? click.timestamp_ms - origin : 0;
    summary.clicks.push_back(click);
  }
  summary.duration_ms = std::max(end_ms, last_ms) - std::min(origin, end_ms);
  summary.dropped = g.live->dropped_frames() + taker.dropped();
  return out;
}

}  // namespace

base::Outcome<GrabSummary> grab_screen(const GrabRequest& request) {
  auto devices = open_devices(request);
  if (!devices.has_value()) return base::unexpected(devices.error());
  const source::FrameSize size = devices.value().screen->frame_size();
  media::LosslessGrabWriter writer;
  if (auto opened = writer.open(request.raw_path, size, request.fps); !opened.has_value())
    return base::unexpected(opened.error());
  auto grabbing = start_grabbing(request, std::move(devices.value()));
  if (!grabbing.has_value()) return base::unexpected(grabbing.error());
  FileTaker taker(writer);
  Grabbed grabbed = grab_frames(request, grabbing.value(), taker);
  RecordSound* sound = grabbing.value().sound.get();
  if (grabbed.failure) {
    writer.abort();
    if (sound) sound->abort();
    return base::unexpected(*grabbed.failure);
  }
  GrabSummary summary = std::move(grabbed.summary);
  if (sound) summary.sound_path = sound->finish(request.on_warning);
  const std::optional<std::string> write_failure = writer.failure();
  const auto kept = writer.keep(request.fallback_path);
  if (!kept.has_value()) {
    if (summary.sound_path) {
      std::error_code ec;
      fs::remove(*summary.sound_path, ec);
    }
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

std::string clicks_json(const std::vector<source::ClickPoint>& clicks) {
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

base::Status write_clicks_file(const std::string& path, const std::vector<source::ClickPoint>& clicks) {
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
  std::optional<std::string> sound;   // empty: none recorded
};

// Moves a capture out of its hidden name to a visible one beside the output, or into the
// working folder when that folder no longer takes files; it stays where it is when neither
// works. A kept one (--keep-raw) stays in its folder. The clicks go beside it.
Rescued rescue_grab(const RecordRequest& request, const std::optional<fs::path>& keep_dir,
                       const GrabSummary& capture, bool hidden) {
  Rescued r;
  r.capture = capture.path;
  if (hidden) {
    std::error_code ec;
    const std::string beside = kept_grab_path(request.output, output_folder(request.output).string());
    fs::rename(capture.path, beside, ec);
    if (!ec) {
      r.capture = beside;
    } else {
      const std::string here = kept_grab_path(request.output, ".");
      if (fs::copy_file(capture.path, here, ec) && !ec) {
        fs::remove(capture.path, ec);
        r.capture = here;
      }
    }
  }
  r.sound = capture.sound_path;
  if (capture.sound_path && hidden) {
    // Beside the capture, by the same name.
    std::error_code ec;
    const std::string beside = sound_path_for(r.capture);
    fs::rename(*capture.sound_path, beside, ec);
    if (!ec) r.sound = beside;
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
    if ((in_keep && fs::exists(keys)) || source::write_keys_file(keys.string(), capture.keys).has_value())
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

// "REASON. The capture is kept in FILE (its clicks in FILE) (its keys in FILE) (its pointer in
// FILE) (its sound in FILE): render it with `velmora render FILE --cursor-track FILE --clicks
// FILE --keys FILE --audio-file FILE -o OUTPUT`".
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
  if (r.sound) {
    text += " (its sound in " + *r.sound + ")";
    command += " --audio-file " + quoted_argument(*r.sound);
  }
  // With "=": a range such as -5.. must not read as an option of its own.
  const auto edits = source::timeline_arguments(request.edits);
  for (std::size_t i = 0; i + 1 < edits.size(); i += 2) command += " " + edits[i] + "=" + quoted_argument(edits[i + 1]);
  command += " -o " + quoted_argument(request.output);
  return text + ": render it with `" + command + "`";
}

std::string seconds_text(std::uint64_t ms) {
  const std::uint64_t tenths = (ms + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// A run of frames that went to a file of their own because the render was behind: written by
// the grabber until it is closed, then read by the render, then removed.
struct Segment {
  std::string path;
  std::uint64_t first_t = 0;  // its first frame's time: the file's frames are timed from it
  std::uint64_t frames = 0;  // that the writer took
  std::size_t file_index = 0;  // which file of the spill writer it is, once closed by next_file
  bool sealed = false;       // it takes no more frames
  bool render_keeps = false;  // closed because the render reached it: the render finishes the file
  std::optional<media::KeptGrab> kept;  // finished, at kept->path
  bool lost = false;                       // nothing of it could be kept
};

// The frames of a recording on their way to the render while it is captured: a bounded queue
// the grabber fills without ever waiting. A frame that finds the queue full starts a segment
// (a lossless file of its own), and every frame after it goes there too (the render must see
// them in order), until the render has taken everything before the segment: then the segment
// is closed, the render reads it back while the capture goes on, and the frames go to the
// queue again. The render's input is so an ordered run of frames in memory and closed files;
// no frame is reordered, dropped or waited for by the grabber.
// With --keep-raw every frame goes to the kept file as well (a tee): the render takes only
// frames the file took, and once the queue is full it reads the rest from that file after the
// end (a file being written cannot be read).
// The capture's hidden files, removed however the render ends unless they were rescued (the
// rescue empties the members).
struct TemporaryFiles {
  std::optional<std::string> path;
  std::optional<std::string> sound;
  ~TemporaryFiles() {
    std::error_code ec;
    if (path) fs::remove(*path, ec);
    if (sound) fs::remove(*sound, ec);
  }
};

class LiveFeed final : public FrameTaker {
 public:
  // With `tee` the writer is open already; else segments are opened at `path` and beside it,
  // each when its first frame needs it.
  LiveFeed(media::LosslessGrabWriter& writer, bool tee, std::string path, source::FrameSize size,
           std::size_t capacity, std::uint32_t fps)
      : writer_(writer), tee_(tee), path_(std::move(path)), size_(size), capacity_(capacity), fps_(fps),
        min_segment_frames_(std::max<std::uint64_t>(1, fps / 2)) {}
  ~LiveFeed() {
    spill_.reset();
    std::error_code ec;
    for (const std::string& f : files_) fs::remove(f, ec);
  }

  // ---- the grabbing side ----
  bool take(base::RgbaFrame& frame, std::uint64_t t_ms) override {
    if (tee_) return tee(frame, t_ms);
    std::shared_ptr<Segment> segment;
    bool starts = false;
    {
      std::lock_guard lock(mutex_);
      if (cut_) return false;
      // The render has come to the segment being written, and it is long enough to be worth
      // its file: it is closed, and this frame goes to memory again. Each segment costs a
      // file, a key frame and a decoder's start; closed at once it would be a few frames long,
      // over and over while the render keeps level with the capture, and half a second of
      // frames holds that to a small share (the render waits at most that long for it).
      if (current_ && reading_ == current_ && current_->frames >= min_segment_frames_ && !render_gone_) {
        // The encoder goes on into the next segment's file: no new encoder to start (and warm
        // up, dropping frames meanwhile) for each segment. Only a queue mark: never waits.
        current_->sealed = true;
        current_->render_keeps = true;
        current_->file_index = files_ended_++;
        next_path_ = segment_path_locked();
        spill_writer_.next_file(next_path_);
        current_.reset();
        ready_.notify_all();
      }
      if (!current_ && !render_gone_ && memory_frames_ < capacity_) {
        base::RgbaFrame mine = take_spare_locked();
        std::swap(mine, frame);
        queue_.push_back({std::move(mine), t_ms, nullptr});
        ++memory_frames_;
        ++handed_;
        ready_.notify_all();
        return true;
      }
      if (!spilled_from_) spilled_from_ = t_ms;
      if (!current_) {
        current_ = std::make_shared<Segment>();
        current_->path = spill_open_ ? next_path_ : segment_path_locked();
        current_->first_t = t_ms;
        queue_.push_back({{}, t_ms, current_});
        ++segments_;
        starts = !spill_open_;
        spill_open_ = true;
      }
      segment = current_;
    }
    if (starts) {
      // The spill writer is started when the first frame needs it: an encoder held ready for a
      // spill that may never come would cost its memory for the whole recording.
      if (auto opened = spill_writer_.open(segment->path, size_, fps_); !opened.has_value()) {
        std::lock_guard lock(mutex_);
        if (!write_failure_) write_failure_ = opened.error();
        segment->lost = true;
        segment->sealed = true;
        current_.reset();
        cut_ = true;
        ready_.notify_all();
        return false;
      }
    }
    const bool queued = spill_writer_.submit(frame, t_ms);
    std::lock_guard lock(mutex_);
    if (queued) {
      ++segment->frames;
      ++spilled_;
      return true;
    }
    // A file that takes no more ends the capture, as it would without the render.
    if (spill_writer_.failure()) return false;
    ++dropped_;
    return true;
  }
  // Handed to the render, or to a file in its place.
  std::uint64_t taken() const override {
    std::lock_guard lock(mutex_);
    return handed_ + spilled_;
  }
  std::uint64_t dropped() const override {
    if (tee_) return writer_.frames_dropped();
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  std::optional<std::uint64_t> spilled_from() const override {
    std::lock_guard lock(mutex_);
    return spilled_from_;
  }
  std::optional<std::uint64_t> spilling_now() const override {
    std::lock_guard lock(mutex_);
    if (tee_) return spilled_from_;
    return current_ ? std::optional<std::uint64_t>(current_->first_t) : std::nullopt;
  }
  void presses_known(const std::vector<source::ButtonPress>& presses, std::uint64_t known_ms) override {
    {
      std::lock_guard lock(mutex_);
      // Times from the first frame, as the grabber stamps the frames.
      if (!origin_) return;
      clicks_.clear();
      for (const auto& p : presses) {
        source::ClickPoint c = p.point;
        c.timestamp_ms = c.timestamp_ms > *origin_ ? c.timestamp_ms - *origin_ : 0;
        clicks_.push_back(c);
      }
      known_ms_ = known_ms > *origin_ ? known_ms - *origin_ : 0;
    }
    clicks_changed_.notify_all();
  }
  void first_frame(std::uint64_t ms) override {
    std::lock_guard lock(mutex_);
    origin_ = ms;
  }
  // The capture is over: no more frames, and these are all its clicks. The segment being
  // written is closed; the caller finishes its file (finish_last_segment).
  void end_of_capture(const std::vector<source::ClickPoint>& clicks) {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      clicks_ = clicks;
      clicks_complete_ = true;
      if (current_) {
        current_->sealed = true;
        last_ = std::move(current_);
      }
    }
    ready_.notify_all();
    clicks_changed_.notify_all();
  }
  // Finishes the file of the segment written last, once the capture is over: the whole file,
  // or with the disk full as much of it as the disk took (keep), at `fallback` when its folder
  // went away. False when nothing of it could be kept.
  bool finish_last_segment(const std::string& fallback) {
    std::shared_ptr<Segment> last;
    {
      std::lock_guard lock(mutex_);
      last = last_;
    }
    if (!spill_open_) return true;
    // Without a segment open, the file begun at the last close holds nothing: given up.
    auto kept = spill_writer_.keep(fallback);
    if (!last || last->lost || last->kept) return true;
    const bool ok = settle(*last, std::move(kept), spill_writer_.failure());
    ready_.notify_all();
    return ok;
  }
  // The lossless file is complete (or could not be kept): the render may read the rest there.
  void file_ready(std::optional<std::string> path) {
    {
      std::lock_guard lock(mutex_);
      file_ = std::move(path);
      file_known_ = true;
    }
    ready_.notify_all();
  }
  // The user stopped the render: what is queued before the next file is still rendered, the
  // files are not.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    ready_.notify_all();
    clicks_changed_.notify_all();
  }
  // The render ended (failed): whatever comes after goes to files, for the rest to be kept.
  void render_gone() {
    {
      std::lock_guard lock(mutex_);
      render_gone_ = true;
      if (!spilled_from_) spilled_from_ = queue_.empty() ? next_t_ : queue_.front().t_ms;
      if (tee_) {
        queue_.clear();
        memory_frames_ = 0;
      }
    }
    ready_.notify_all();
    clicks_changed_.notify_all();
  }
  bool render_failed() const {
    std::lock_guard lock(mutex_);
    return render_gone_;
  }
  bool abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }
  // The time of the first frame the render has not been given; empty when it was given all.
  std::optional<std::uint64_t> unrendered_from() const {
    std::lock_guard lock(mutex_);
    if (tee_) {
      if (!spilled_from_ || spill_done_) return std::nullopt;
      return spill_next_.value_or(*spilled_from_);
    }
    if (reading_) return reading_started_ ? next_t_ : reading_->first_t;
    if (!queue_.empty()) return queue_.front().t_ms;
    return std::nullopt;
  }
  // Why a file of the capture holds less than it was given, or could not be started.
  std::optional<std::string> write_failure() const {
    std::lock_guard lock(mutex_);
    return write_failure_;
  }
  // How many segments there were, how many frames went to them, and how many of those the
  // render read back while the capture still ran.
  struct SpillCounts {
    std::uint64_t files = 0;
    std::uint64_t frames = 0;
    std::uint64_t read_live = 0;
  };
  SpillCounts spill_counts() const {
    std::lock_guard lock(mutex_);
    return {segments_, spilled_, read_live_};
  }

  // After the render: the frames it was not given, as one capture file at `path` timed from
  // the first of them (returned). The segments are joined without coding them again; frames
  // still in memory go to a file of their own first. Nothing when every frame was rendered.
  // Error: why the rest could not be put in one file.
  std::optional<base::Outcome<std::uint64_t>> keep_rest(const std::string& path) {
    spill_.reset();
    std::vector<std::shared_ptr<Segment>> pieces;
    std::deque<Queued> items;
    {
      std::lock_guard lock(mutex_);
      if (reading_) pieces.push_back(std::move(reading_));
      items.swap(queue_);
      memory_frames_ = 0;
    }
    if (pieces.empty() && items.empty()) return std::nullopt;
    std::vector<media::CapturePart> parts;
    std::optional<std::string> failure;
    const auto add = [&](Segment& s) {
      if (!s.kept && !s.lost) keep(s);
      if (s.kept) parts.push_back({s.kept->path, s.first_t});
    };
    for (const auto& s : pieces) add(*s);
    for (std::size_t i = 0; i < items.size();) {
      if (items[i].segment) {
        add(*items[i].segment);
        ++i;
        continue;
      }
      // A run of frames in memory, into a file of its own.
      Segment run;
      {
        std::lock_guard lock(mutex_);
        run.path = segment_path_locked();
      }
      run.first_t = items[i].t_ms;
      media::LosslessGrabWriter writer;
      if (auto opened = writer.open(run.path, size_, fps_); !opened.has_value())
        return base::Outcome<std::uint64_t>(base::unexpected(opened.error()));
      for (; i < items.size() && !items[i].segment; ++i) writer.submit_waiting(items[i].frame, items[i].t_ms);
      if (!settle(run, writer.keep(""), writer.failure()))
        return base::Outcome<std::uint64_t>(base::unexpected(*write_failure()));
      parts.push_back({run.kept->path, run.first_t});
    }
    if (parts.empty()) return base::Outcome<std::uint64_t>(base::unexpected("no frame of it reached a file"));
    if (parts.size() == 1) {
      std::error_code ec;
      fs::rename(parts.front().path, path, ec);
      if (ec) return base::Outcome<std::uint64_t>(base::unexpected("Failed to keep " + parts.front().path + ": " + ec.message()));
      return base::Outcome<std::uint64_t>(parts.front().from_ms);
    }
    auto joined = media::join_captures(parts, path);
    if (!joined.has_value()) {
      // The parts stay, each named, rather than nothing.
      std::string where;
      std::lock_guard lock(mutex_);
      for (const auto& p : parts) {
        files_.erase(std::remove(files_.begin(), files_.end(), p.path), files_.end());
        where += (where.empty() ? "" : ", ") + p.path + " (from " + seconds_text(p.from_ms) + " s)";
      }
      return base::Outcome<std::uint64_t>(base::unexpected(joined.error() + "; its parts are kept in " + where));
    }
    return base::Outcome<std::uint64_t>(parts.front().from_ms);
  }

  // ---- the render side ----
  source::FrameRead next(base::RgbaFrame& frame) {
    if (tee_) return next_tee(frame);
    for (;;) {
      std::shared_ptr<Segment> segment;
      {
        std::unique_lock lock(mutex_);
        if (!reading_) {
          ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
          if (queue_.empty()) return source::FrameRead::end();
          if (!queue_.front().segment) return take_queued_locked(frame);
          // Files are left to the rest once the render was stopped.
          if (abandoned_) return source::FrameRead::end();
          reading_ = std::move(queue_.front().segment);
          queue_.pop_front();
          reading_started_ = false;
        }
        segment = reading_;
        // Closed by the grabber on its next frame, or at the end of the capture.
        ready_.wait(lock, [&] {
          return abandoned_ || segment->lost || segment->kept || (segment->sealed && segment->render_keeps);
        });
        if (abandoned_) return source::FrameRead::end();
      }
      if (!segment->kept && !segment->lost) keep(*segment);
      if (segment->lost) return finish_cut();
      if (!spill_) {
        auto opened = media::open_input(segment->kept->path, fps_);
        if (!opened.has_value()) return source::FrameRead::failure(opened.error());
        spill_ = std::move(opened.value());
      }
      for (;;) {
        if (abandoned()) return source::FrameRead::end();
        const source::FrameRead read = spill_->read_next(frame);
        if (read.failed()) return read;
        if (read.at_end()) break;
        const std::uint64_t t = read.timestamp_ms() + segment->first_t;
        std::lock_guard lock(mutex_);
        reading_started_ = true;
        next_t_ = t + 1;
        if (!closed_) ++read_live_;
        return source::FrameRead::frame(t);
      }
      // Read whole: it goes.
      spill_.reset();
      std::error_code ec;
      fs::remove(segment->kept->path, ec);
      {
        std::lock_guard lock(mutex_);
        files_.erase(std::remove(files_.begin(), files_.end(), segment->kept->path), files_.end());
        reading_.reset();
        // A file the disk took only part of ends the capture there.
        if (!segment->kept->complete) {
          queue_.clear();
          memory_frames_ = 0;
          return source::FrameRead::end();
        }
      }
    }
  }
  ArrivingClicks clicks_through(std::uint64_t at_least_ms) {
    std::unique_lock lock(mutex_);
    clicks_changed_.wait(lock, [&] { return clicks_complete_ || abandoned_ || known_ms_ >= at_least_ms; });
    return ArrivingClicks{clicks_, known_ms_, clicks_complete_ || abandoned_};
  }
  // The pointer's source while the capture runs; it is let go when the capture ends.
  void listen_to_cursor(const source::CursorSource* source) {
    std::lock_guard lock(mutex_);
    cursor_source_ = source;
    cursor_none_ = source == nullptr;  // it failed to start: there is no track
  }
  // Its track timed from the first frame as cursor_from_first_frame times it; there is no
  // event to wait for, so it is looked at every few ms.
  ArrivingCursor cursor_through(std::uint64_t at_least_ms, std::size_t shapes_held, std::size_t samples_held) {
    std::unique_lock lock(mutex_);
    for (;;) {
      const bool complete = clicks_complete_ || abandoned_ || cursor_none_;
      if (complete) cursor_source_ = nullptr;
      std::uint64_t known = 0;
      bool any = false;
      if (cursor_source_ && origin_) {
        const std::uint64_t raw_known =
            cursor_source_->seen_since(cursor_raw_.shapes.size(), cursor_raw_.samples.size(), cursor_raw_);
        for (std::size_t i = cursor_timed_.shapes.size(); i < cursor_raw_.shapes.size(); ++i)
          cursor_timed_.shapes.push_back(cursor_raw_.shapes[i]);
        for (; cursor_taken_ < cursor_raw_.samples.size(); ++cursor_taken_) {
          source::CursorSample s = cursor_raw_.samples[cursor_taken_];
          s.t_ms = s.t_ms > *origin_ ? s.t_ms - *origin_ : 0;
          auto& out = cursor_timed_.samples;
          if (!out.empty() && out.back().t_ms == 0 && s.t_ms == 0)
            out.back() = s;
          else
            out.push_back(s);
        }
        // Before the first frame's time the samples that end up at 0 are not all in.
        any = raw_known >= *origin_;
        known = any ? raw_known - *origin_ : 0;
      }
      const source::CursorTrack& track = complete ? cursor_final_ : cursor_timed_;
      if (complete || (any && known >= at_least_ms)) {
        ArrivingCursor arriving;
        arriving.known_ms = complete ? std::numeric_limits<std::uint64_t>::max() : known;
        arriving.complete = complete;
        for (std::size_t i = shapes_held; i < track.shapes.size(); ++i) arriving.more.shapes.push_back(track.shapes[i]);
        for (std::size_t i = samples_held; i < track.samples.size(); ++i) {
          if (!complete && (!any || track.samples[i].t_ms > known)) break;
          arriving.more.samples.push_back(track.samples[i]);
        }
        return arriving;
      }
      clicks_changed_.wait_for(lock, std::chrono::milliseconds(4));
    }
  }
  // The key listener while the capture runs (none: it failed to start, there are no keys).
  void listen_to_keys(const source::KeySource* source) {
    std::lock_guard lock(mutex_);
    keys_source_ = source;
    keys_none_ = source == nullptr;
  }
  void listening_ended() override {
    std::lock_guard lock(mutex_);
    keys_source_ = nullptr;  // its presses are being taken: the last ones come with keys_ended
  }
  // The presses after the first `held`, timed from the first frame as shift_key_presses times
  // them; looked at every few ms, as the pointer's track is.
  ArrivingKeys keys_through(std::uint64_t at_least_ms, std::size_t held) {
    std::unique_lock lock(mutex_);
    for (;;) {
      const bool complete = keys_final_ || abandoned_ || keys_none_;
      std::uint64_t known = 0;
      bool any = false;
      if (!complete && keys_source_ && origin_) {
        const std::size_t seen = keys_raw_.size();
        const std::uint64_t raw_known = keys_source_->seen_since(seen, keys_raw_);
        for (std::size_t i = seen; i < keys_raw_.size(); ++i)
          keys_timed_.push_back(shift_key_presses({keys_raw_[i]}, *origin_).front());
        // Before the first frame's time the presses that end up at 0 are not all in.
        any = raw_known >= *origin_;
        known = any ? raw_known - *origin_ : 0;
      }
      if (complete || (any && known >= at_least_ms)) {
        static const std::vector<source::KeyPress> none;
        const std::vector<source::KeyPress>& presses = keys_final_ ? *keys_final_ : complete ? none : keys_timed_;
        ArrivingKeys arriving;
        arriving.known_ms = complete ? std::numeric_limits<std::uint64_t>::max() : known;
        arriving.complete = complete;
        for (std::size_t i = held; i < presses.size(); ++i) {
          if (!complete && presses[i].t_ms > known) break;
          arriving.more.push_back(presses[i]);
        }
        return arriving;
      }
      clicks_changed_.wait_for(lock, std::chrono::milliseconds(4));
    }
  }
  // All the capture's presses (from the first frame), given as it ends.
  void keys_ended(const std::vector<source::KeyPress>& presses) {
    {
      std::lock_guard lock(mutex_);
      keys_final_ = presses;
      keys_source_ = nullptr;
    }
    clicks_changed_.notify_all();
  }
  // The capture's whole track (cursor_from_first_frame), given as it ends.
  void cursor_ended(std::optional<source::CursorTrack> track) {
    {
      std::lock_guard lock(mutex_);
      cursor_final_ = track ? std::move(*track) : source::CursorTrack{};
      cursor_source_ = nullptr;
    }
    clicks_changed_.notify_all();
  }

 private:
  struct Queued {
    base::RgbaFrame frame;
    std::uint64_t t_ms = 0;  // of the frame, or of the segment's first frame
    std::shared_ptr<Segment> segment;  // set: a segment in the run instead of a frame
  };
  // Every frame to the file first; only a frame the file took goes to the render (or, with the
  // queue full, is read back from the file), so the file always holds what the render shows.
  bool tee(base::RgbaFrame& frame, std::uint64_t t_ms) {
    base::RgbaFrame copy = spare();
    copy.width = frame.width;
    copy.height = frame.height;
    copy.pixels.assign(frame.pixels.begin(), frame.pixels.end());
    if (!writer_.submit(frame, t_ms)) {
      std::lock_guard lock(mutex_);
      spares_.push_back(std::move(copy));
      return !writer_.failure();
    }
    std::lock_guard lock(mutex_);
    if (!spilled_from_ && !render_gone_ && memory_frames_ < capacity_) {
      queue_.push_back({std::move(copy), t_ms, nullptr});
      ++memory_frames_;
      ++handed_;
      ready_.notify_all();
    } else {
      if (!spilled_from_) spilled_from_ = t_ms;
      spares_.push_back(std::move(copy));
      ++spilled_;
    }
    return true;
  }
  // Hands the render the frame at the head of the memory queue; its buffer comes back as a spare.
  source::FrameRead take_queued_locked(base::RgbaFrame& frame) {
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    --memory_frames_;
    std::swap(frame, q.frame);
    if (q.frame.pixels.capacity() > 0) spares_.push_back(std::move(q.frame));
    next_t_ = q.t_ms + 1;
    return source::FrameRead::frame(q.t_ms);
  }

  source::FrameRead next_tee(base::RgbaFrame& frame) {
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (!queue_.empty()) return take_queued_locked(frame);
      if (!spilled_from_ || abandoned_) return source::FrameRead::end();
      ready_.wait(lock, [this] { return file_known_ || abandoned_; });
      if (abandoned_) return source::FrameRead::end();
      if (!file_) return source::FrameRead::failure("the lossless capture of the rest could not be kept");
    }
    if (!spill_) {
      auto opened = media::open_input(*file_, fps_);
      if (!opened.has_value()) return source::FrameRead::failure(opened.error());
      spill_ = std::move(opened.value());
    }
    // The kept file holds every frame: the render takes those from the spill on.
    for (;;) {
      if (abandoned()) return source::FrameRead::end();
      const source::FrameRead read = spill_->read_next(frame);
      if (read.failed()) return read;
      if (read.at_end()) {
        std::lock_guard lock(mutex_);
        spill_done_ = true;
        return read;
      }
      const std::uint64_t t = read.timestamp_ms();
      if (t < *spilled_from_) continue;
      {
        std::lock_guard lock(mutex_);
        spill_next_ = t + 1;
      }
      return source::FrameRead::frame(t);
    }
  }
  // Finishes a segment's file; one the disk took only part of, or none of, ends the capture
  // there (a failed write does without the render too).
  // A closed segment's file, finished on the spill writer's thread (waits for it).
  bool keep(Segment& s) { return settle(s, spill_writer_.ended_file(s.file_index), spill_writer_.failure()); }
  bool settle(Segment& s, base::Outcome<media::KeptGrab> kept, std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    if (kept.has_value()) {
      s.kept = kept.value();
      files_.push_back(s.kept->path);
      if (!s.kept->complete) {
        if (!write_failure_) write_failure_ = failure.value_or("the disk took only part of it");
        cut_ = true;
      }
    } else {
      s.lost = true;
      if (!write_failure_) write_failure_ = failure.value_or(kept.error());
      cut_ = true;
    }
    return kept.has_value();
  }
  // A segment of which nothing could be kept: the render ends before it.
  source::FrameRead finish_cut() {
    std::lock_guard lock(mutex_);
    reading_.reset();
    queue_.clear();
    memory_frames_ = 0;
    return source::FrameRead::end();
  }
  // The first segment takes the spill file's name, the later ones names beside it.
  std::string segment_path_locked() {
    for (;;) {
      const unsigned n = next_segment_++;
      if (n == 0) return path_;
      const std::string name = fs::path(path_).replace_extension().string() + "-" + std::to_string(n) + ".mkv";
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(name, ec))) return name;
    }
  }
  base::RgbaFrame spare() {
    std::lock_guard lock(mutex_);
    return take_spare_locked();
  }
  base::RgbaFrame take_spare_locked() {
    if (spares_.empty()) return {};
    base::RgbaFrame f = std::move(spares_.back());
    spares_.pop_back();
    return f;
  }

  media::LosslessGrabWriter& writer_;  // the tee's
  // Without the tee: the segments' writer, one file after the other.
  media::LosslessGrabWriter spill_writer_;
  bool spill_open_ = false;
  std::string next_path_;  // of the file the writer went on to at the last close
  std::size_t files_ended_ = 0;
  const bool tee_;
  const std::string path_;
  const source::FrameSize size_;
  const std::size_t capacity_;
  const std::uint32_t fps_;
  const std::uint64_t min_segment_frames_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable clicks_changed_;
  // What the render has still to take, in order: frames, and segments in their place.
  std::deque<Queued> queue_;
  std::size_t memory_frames_ = 0;  // of queue_, frames
  std::shared_ptr<Segment> current_;  // the segment the grabber writes to
  std::shared_ptr<Segment> reading_;  // the segment the render is at
  bool reading_started_ = false;      // it has given frames of it
  std::shared_ptr<Segment> last_;     // the one written at the end, finished by finish_last_segment
  std::vector<std::string> files_;    // finished segment files still on disk
  unsigned next_segment_ = 0;
  std::uint64_t segments_ = 0;
  std::uint64_t read_live_ = 0;
  std::uint64_t dropped_ = 0;
  bool cut_ = false;
  std::optional<std::string> write_failure_;
  std::vector<base::RgbaFrame> spares_;
  std::uint64_t handed_ = 0;
  std::uint64_t spilled_ = 0;
  std::uint64_t next_t_ = 0;
  std::optional<std::uint64_t> spilled_from_;
  std::optional<std::uint64_t> spill_next_;  // the tee's
  bool spill_done_ = false;                  // the tee's
  bool render_gone_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
  bool file_known_ = false;
  std::optional<std::string> file_;
  std::unique_ptr<source::FrameSource> spill_;
  std::optional<std::uint64_t> origin_;
  std::vector<source::ClickPoint> clicks_;
  std::uint64_t known_ms_ = 0;
  bool clicks_complete_ = false;
  const source::CursorSource* cursor_source_ = nullptr;
  bool cursor_none_ = false;
  source::CursorTrack cursor_raw_;    // as the source gives it
  std::size_t cursor_taken_ = 0;       // of cursor_raw_'s samples, into cursor_timed_
  source::CursorTrack cursor_timed_;  // from the first frame
  source::CursorTrack cursor_final_;
  const source::KeySource* keys_source_ = nullptr;
  bool keys_none_ = false;
  std::vector<source::KeyPress> keys_raw_;    // as the source gives them
  std::vector<source::KeyPress> keys_timed_;  // from the first frame
  std::optional<std::vector<source::KeyPress>> keys_final_;
};

// The feed as the render's input.
class FeedSource final : public source::FrameSource {
 public:
  FeedSource(LiveFeed& feed, source::FrameSize size) : feed_(feed), size_(size) {}
  source::FrameSize frame_size() const override { return size_; }
  std::optional<std::uint32_t> frame_rate() const override { return std::nullopt; }
  std::optional<std::uint64_t> frame_count() const override { return std::nullopt; }
  source::FrameRead read_next(base::RgbaFrame& frame) override { return feed_.next(frame); }

 private:
  LiveFeed& feed_;
  source::FrameSize size_;
};

}  // namespace

// The hidden capture file is ours, not a name the user knows: the output is.
std::string capture_error(const RecordRequest& request, const GrabRequest& capture,
                          const std::optional<fs::path>& keep_dir, const std::string& error) {
  const std::string hidden = "Failed to create capture file " + capture.raw_path + ": ";
  if (!keep_dir && error.rfind(hidden, 0) == 0)
    return "Cannot record into " + request.output + ": the capture file beside it cannot be created: " +
           error.substr(hidden.size());
  return error;
}

// The capture from `from_ms` on, as a capture of its own: the clicks after it, timed from it.
GrabSummary rest_of(const GrabSummary& capture, std::uint64_t from_ms) {
  GrabSummary rest = capture;
  rest.clicks.clear();
  for (const auto& c : capture.clicks)
    if (c.timestamp_ms >= from_ms) rest.clicks.push_back({c.timestamp_ms - from_ms, c.x, c.y});
  if (capture.cursor) rest.cursor = cursor_from_first_frame(*capture.cursor, from_ms);
  rest.keys.clear();
  for (const auto& k : capture.keys)
    if (k.t_ms >= from_ms) rest.keys.push_back(shift_key_presses({k}, from_ms).front());
  return rest;
}

// Where the frames a stopped or failed render did not take are put together: beside the
// spill's files, by a name of its own.
std::string rest_capture_path(const std::string& raw_path) {
  const std::string stem = fs::path(raw_path).replace_extension().string() + "-rest";
  for (unsigned n = 0;; ++n) {
    const std::string name = stem + (n > 0 ? "-" + std::to_string(n) : std::string()) + ".mkv";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(name, ec))) return name;
  }
}

// Records and renders at once (see record_screen).
std::optional<base::Outcome<RecordResult>> record_live(const RecordRequest& request, const GrabRequest& capture,
                                                       const std::optional<fs::path>& keep_dir) {
  auto devices = open_devices(capture);
  if (!devices.has_value()) return base::unexpected(devices.error());
  // A pointer recorded as a track is drawn as its samples come.
  const bool draw_cursor = devices.value().cursor && request.look.cursor.mode != overlay::CursorMode::None;
  const source::FrameSize size = devices.value().screen->frame_size();
  // The file --keep-raw keeps is opened now; one for a spill only when the spill begins, but
  // whether it can be is known before anything is grabbed.
  const bool tee = keep_dir.has_value();
  media::LosslessGrabWriter writer;
  {
    media::LosslessGrabWriter& first = writer;
    media::LosslessGrabWriter trial;
    auto opened = (tee ? first : trial).open(capture.raw_path, size, capture.fps);
    if (!opened.has_value()) return base::unexpected(capture_error(request, capture, keep_dir, opened.error()));
    trial.abort();
  }
  std::size_t capacity = request.live_queue_frames;
  if (capacity == 0) {
    const std::size_t frame_bytes = std::max<std::size_t>(1, std::size_t{size.width} * size.height * 4);
    capacity = std::max(kLiveQueueMinFrames, kLiveQueueBytes / frame_bytes);
  }
  LiveFeed feed(writer, tee, capture.raw_path, size, capacity, capture.fps);

  // The render runs beside the grabs from the first frame on; its progress is shown only once
  // the capture is over (the capture has its own status line until then).
  std::atomic<bool> capture_over{false};
  VideoRenderRequest render;
  render.input = capture.raw_path;
  render.output = request.output;
  render.theme = request.theme;
  render.aspect = request.aspect;
  render.look = request.look;
  render.fps = request.fps.value_or(capture.fps);
  if (request.progress)
    render.progress = [&](const RenderProgress& p) {
      if (capture_over.load()) request.progress(p);
    };
  std::optional<base::Outcome<VideoRenderResult>> rendered;
  const CursorFeed cursor_feed = [&](std::uint64_t at_least, std::size_t shapes, std::size_t samples) {
    return feed.cursor_through(at_least, shapes, samples);
  };
  const KeyFeed key_feed = [&](std::uint64_t at_least, std::size_t held) {
    return feed.keys_through(at_least, held);
  };
  std::thread renderer;
  struct Join {
    LiveFeed& feed;
    std::thread& thread;
    void finish() {
      if (!thread.joinable()) return;
      feed.end_of_capture({});
      feed.file_ready(std::nullopt);
      thread.join();
    }
    ~Join() { finish(); }
  } join{feed, renderer};

  auto grabbing = start_grabbing(capture, std::move(devices.value()));
  if (!grabbing.has_value()) {
    feed.abandon();
    writer.abort();
    return base::unexpected(grabbing.error());
  }
  if (draw_cursor) feed.listen_to_cursor(grabbing.value().devices.cursor.get());
  if (capture.keys) feed.listen_to_keys(grabbing.value().keys.get());
  // Started once the sound is known to be recorded or not: the output's sound track is made
  // from the file as it grows (only MP4 and WebM keep it). The first frames wait in the queue.
  RecordSound* sound = grabbing.value().sound.get();
  renderer = std::thread([&, sound_feed = sound ? sound->live_feed() : nullptr]() mutable {
    rendered = render_frames(render, std::make_unique<FeedSource>(feed, size),
                             [&](std::uint64_t at_least) { return feed.clicks_through(at_least); },
                             draw_cursor ? &cursor_feed : nullptr, capture.keys ? &key_feed : nullptr,
                             std::move(sound_feed));
    if (!rendered->has_value()) feed.render_gone();
  });
  Grabbed grabbed = grab_frames(capture, grabbing.value(), feed);
  RecordResult result;
  result.capture = std::move(grabbed.summary);
  feed.cursor_ended(result.capture.cursor);
  feed.keys_ended(result.capture.keys);
  feed.end_of_capture(result.capture.clicks);
  capture_over = true;
  if (grabbed.failure) {
    if (sound) sound->abort();
    feed.abandon();
    join.finish();
    writer.abort();
    return base::unexpected(*grabbed.failure);
  }
  // The sound file is complete (what the render has not read yet it reads there).
  if (sound) result.capture.sound_path = sound->finish(capture.on_warning);
  result.capture.spilled_from_ms = feed.spilled_from();
  result.capture.frames = feed.taken();
  result.capture.dropped = grabbing.value().live->dropped_frames() + feed.dropped();

  // The lossless file --keep-raw keeps; or the last segment, when the capture ended inside one.
  bool file_kept = false;
  if (tee) {
    const std::optional<std::string> write_failure = writer.failure();
    auto kept = writer.keep(capture.fallback_path);
    if (kept.has_value()) {
      file_kept = true;
      result.capture.path = kept.value().path;
      result.capture.bytes = kept.value().bytes;
      if (!kept.value().complete) result.capture.failure = write_failure.value_or("the disk took only part of it");
    } else {
      result.capture.failure = write_failure.value_or(kept.error());
    }
  } else if (result.capture.spilled_from_ms) {
    feed.finish_last_segment(capture.fallback_path);
    result.capture.failure = feed.write_failure();
    const auto spill = feed.spill_counts();
    result.capture.spill_files = spill.files;
    result.capture.spill_frames = spill.frames;
    result.capture.spill_read_live = spill.read_live;
  }
  const bool hidden = file_kept && !keep_dir && result.capture.path == capture.raw_path;
  TemporaryFiles cleanup;
  if (hidden) cleanup.path = result.capture.path;
  if (!keep_dir) cleanup.sound = result.capture.sound_path;
  const auto rescue = [&](const std::string& reason, const GrabSummary& what) {
    cleanup.path.reset();
    cleanup.sound.reset();
    // Without --keep-raw the rest is a file of the feed's, under a hidden name.
    return with_rescue(reason, request, rescue_grab(request, keep_dir, what, hidden || !tee));
  };
  // The capture from `from` on, as a capture of its own: its sound starts there too.
  const auto part_from = [&](std::uint64_t from) {
    GrabSummary part = rest_of(result.capture, from);
    if (part.sound_path && from > 0) {
      if (auto cut = cut_sound_head(*part.sound_path, from); !cut.has_value()) {
        if (capture.on_warning) capture.on_warning(cut.error());
        part.sound_path.reset();
      }
    }
    return part;
  };

  if (keep_dir && file_kept && result.capture.path == capture.raw_path) {
    if (auto saved = write_clicks_file((*keep_dir / "clicks.json").string(), result.capture.clicks);
        !saved.has_value() && capture.on_warning)
      capture.on_warning(saved.error());
    if (result.capture.cursor)
      if (auto saved = overlay::write_cursor_track((*keep_dir / "cursor.json").string(), *result.capture.cursor);
          !saved.has_value() && capture.on_warning)
        capture.on_warning(saved.error());
    if (result.capture.keys_recorded)
      if (auto saved = source::write_keys_file((*keep_dir / "keys.json").string(), result.capture.keys);
          !saved.has_value() && capture.on_warning)
        capture.on_warning(saved.error());
  }
  if (result.capture.failure && capture.on_warning)
    capture.on_warning("Failed to write the capture: " + *result.capture.failure);
  if (result.capture.ended_early && capture.on_warning)
    capture.on_warning(*result.capture.ended_early + "; the capture ends there and what was grabbed is rendered");
  if (request.on_grabbed) request.on_grabbed(result.capture);
  // (A render that failed says so itself, below.)
  if (result.capture.spilled_from_ms && !feed.render_failed() && capture.on_warning) {
    std::string line = "The render fell behind the capture at " + seconds_text(*result.capture.spilled_from_ms) +
                       " s: the frames from there went to " +
                       (tee && file_kept ? "the lossless file " + result.capture.path : std::string("a lossless file")) +
                       " and are rendered now";
    if (!tee && result.capture.spill_files > 0) {
      const auto ms = [&](std::uint64_t frames) { return frames * 1000 / std::max<std::uint32_t>(1, capture.fps); };
      line += ". Of the capture, " + seconds_text(ms(result.capture.spill_frames)) + " s went through " +
              std::to_string(result.capture.spill_files) +
              (result.capture.spill_files == 1 ? " lossless file" : " lossless files") + ", and " +
              seconds_text(ms(result.capture.spill_read_live)) + " s of it was rendered while the capture went on";
    }
    capture.on_warning(line);
  }
  // A stop asked for while the file was finished stops the render before it reads the file;
  // one asked for later, as soon as it is seen.
  if (request.cancel && request.cancel->load()) feed.abandon();
  if (tee) feed.file_ready(file_kept ? std::optional<std::string>(result.capture.path) : std::nullopt);
  std::atomic<bool> rendering{true};
  std::thread stopper([&] {
    while (rendering.load()) {
      if (request.cancel && request.cancel->load()) {
        feed.abandon();
        return;
      }
      std::this_thread::sleep_for(kPollPeriod);
    }
  });
  renderer.join();
  rendering = false;
  stopper.join();

  const std::optional<std::uint64_t> unrendered = feed.unrendered_from();
  if (tee) {
    if (!rendered->has_value()) {
      const std::string reason = rendered->error();
      if (!file_kept) return base::unexpected(reason);
      return base::unexpected(rescue(reason, result.capture));
    }
    result.render = rendered->value();
    if (feed.abandoned() && unrendered && file_kept)
      result.render_stopped = rescue("The render was stopped: " + request.output + " holds the recording up to " +
                                         seconds_text(*unrendered) + " s",
                                     result.capture);
    return result;
  }

  // The frames the render did not take, from the segments and the queue, as one capture file.
  const std::string rest_path = rest_capture_path(capture.raw_path);
  const auto rest = [&](const std::string& reason, bool lost_before) -> std::optional<std::string> {
    auto kept = feed.keep_rest(rest_path);
    if (!kept) return std::nullopt;
    if (!kept->has_value()) return reason + "; the capture of the rest could not be kept: " + kept->error();
    const std::uint64_t from = kept->value();
    result.rest_from_ms = from;
    GrabSummary what = from == 0 ? result.capture : part_from(from);
    what.path = rest_path;
    if (from == 0 && lost_before) return rescue(reason, what);
    return rescue(reason + (lost_before ? " (it had rendered the recording up to " + seconds_text(from) + " s, which is lost)"
                                        : "; the rest, from " + seconds_text(from) + " s, is a capture of its own"),
                  what);
  };
  if (!rendered->has_value()) {
    const std::string reason = rendered->error();
    if (auto rescued = rest(reason, true)) return base::unexpected(*rescued);
    return base::unexpected(reason);
  }
  result.render = rendered->value();
  if (feed.abandoned() && unrendered)
    result.render_stopped = rest("The render was stopped: " + request.output + " holds the recording up to " +
                                     seconds_text(*unrendered) + " s",
                                 false);
  return result;
}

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

  GrabRequest capture = request.capture;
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
    capture.raw_path = temporary_grab_path(request.output);
  }
  if (request.sound) {
    // A GIF or frames folder has no sound track: only a kept capture would have any use for it.
    if (kind.value() == media::OutputKind::Mp4 || kind.value() == media::OutputKind::WebM || keep_dir)
      capture.sound_path = sound_path_for(capture.raw_path);
    else if (request.capture.on_warning)
      request.capture.on_warning("--audio: " + request.output +
                                 " gets no sound (only MP4 and WebM have a sound track); recording without "
                                 "sound (--keep-raw would keep it)");
  }
  capture.fallback_path = kept_grab_path(request.output, ".");
  // Edits that need the whole capture first (the idle cap reads it twice, a trim may count
  // from its end): captured, then rendered.
  if (!request.edits.changes_frames() && request.edits.click_offset_ms == 0)
    if (auto live = record_live(request, capture, keep_dir)) return std::move(*live);

  auto captured = grab_screen(capture);
  if (!captured.has_value()) return base::unexpected(capture_error(request, capture, keep_dir, captured.error()));
  RecordResult result;
  result.capture = std::move(captured.value());
  // Removes the temporary capture however the render ends, unless it was rescued.
  TemporaryFiles cleanup;
  const bool temporary = !keep_dir && result.capture.path == capture.raw_path;
  if (temporary) cleanup.path = result.capture.path;
  if (!keep_dir) cleanup.sound = result.capture.sound_path;
  const auto rescue = [&](const std::string& reason) {
    cleanup.path.reset();
    cleanup.sound.reset();
    return base::unexpected(with_rescue(reason, request, rescue_grab(request, keep_dir, result.capture, temporary)));
  };

  if (result.capture.failure) return rescue("Failed to write the capture: " + *result.capture.failure);
  if (keep_dir && result.capture.path == capture.raw_path) {
    if (auto saved = write_clicks_file((*keep_dir / "clicks.json").string(), result.capture.clicks);
        !saved.has_value())
      return rescue(saved.error());
    if (result.capture.keys_recorded)
      if (auto saved = source::write_keys_file((*keep_dir / "keys.json").string(), result.capture.keys);
          !saved.has_value())
        return rescue(saved.error());
    if (result.capture.cursor)
      if (auto saved = overlay::write_cursor_track((*keep_dir / "cursor.json").string(), *result.capture.cursor);
          !saved.has_value())
        return rescue(saved.error());
  }
  if (result.capture.ended_early && request.capture.on_warning)
    request.capture.on_warning(*result.capture.ended_early + "; the capture ends there and what was grabbed is rendered");
  if (request.on_grabbed) request.on_grabbed(result.capture);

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
  render.sound_input = result.capture.sound_path;
  auto rendered = render_video(render);
  if (!rendered.has_value()) {
    // Abandoned on purpose: the user asked for nothing to be left.
    if (request.cancel && request.cancel->load()) return base::unexpected(rendered.error());
    return rescue(rendered.error());
  }
  result.render = rendered.value();
  return result;
}

std::string temporary_grab_path(const std::string& output) {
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

std::string kept_grab_path(const std::string& output, const std::string& dir) {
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
