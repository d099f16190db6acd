// The record use case with fake capture devices in place of a display: rendering while
// recording, the spill when the render falls behind (to files the render reads back while the
// capture goes on), a second stop during the final render, a disk that fills, and a display
// that goes away. Nothing here depends on how fast the machine is: the render is made to fall
// behind by a queue of one frame, which the camera's look-ahead always overflows, and it comes
// level again each time it has read what went to a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "source/screen_source.hpp"
#include "media/audio_track.hpp"
#include "media/input_source.hpp"
#include "media/media_test_support.hpp"
#include "overlay/cursor_files.hpp"
#include "studio/record.hpp"
#include "studio/video_render.hpp"
#include "support/temp_dir.hpp"

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;
using source::MonotonicClock;

constexpr std::uint32_t kWidth = 96;
constexpr std::uint32_t kHeight = 64;
const std::string kLost = "Lost the connection to X display :fake: the X server closed the connection";

// A screen whose picture changes with every grab (a block that walks across it); it fails, as a
// display that went away, once it has given `fail_after` pictures.
class FakeScreen final : public source::ScreenGrabber {
 public:
  explicit FakeScreen(std::optional<std::uint64_t> fail_after, bool noisy = false)
      : fail_after_(fail_after), noisy_(noisy) {}
  source::FrameSize frame_size() const override { return {kWidth, kHeight}; }
  base::Status grab(base::RgbaFrame& frame) override {
    if (fail_after_ && grabs_ >= *fail_after_) return base::unexpected(kLost);
    frame = base::RgbaFrame(kWidth, kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* p = frame.at(x, y);
        const bool block = (x / 8) == (grabs_ % (kWidth / 8)) && y / 8 == (grabs_ / 3) % (kHeight / 8);
        p[0] = block ? 250 : static_cast<std::uint8_t>(x * 2);
        p[1] = block ? 30 : static_cast<std::uint8_t>(y * 3);
        p[2] = static_cast<std::uint8_t>(grabs_ * 7);
        // Noise fills a lossless file fast.
        if (noisy_) {
          std::uint64_t h = (grabs_ * kHeight + y) * kWidth + x;
          h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
          h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
          p[0] = static_cast<std::uint8_t>(h >> 8), p[1] = static_cast<std::uint8_t>(h >> 16);
        }
        p[3] = 255;
      }
    ++grabs_;
    return {};
  }

 private:
  std::optional<std::uint64_t> fail_after_;
  bool noisy_ = false;
  std::uint64_t grabs_ = 0;
};

// Presses given out once their time has come, as a listener would; it loses its display at
// `lost_at_ms` when given.
class FakeClicks final : public source::ClickSource {
 public:
  FakeClicks(std::vector<source::ClickPoint> presses, std::optional<std::uint64_t> lost_at_ms)
      : presses_(std::move(presses)), lost_at_ms_(lost_at_ms) {}
  base::Status start(MonotonicClock::time_point start) override {
    start_ = start;
    return {};
  }
  std::vector<source::ButtonPress> take_presses() override {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = source::elapsed_ms(MonotonicClock::now(), start_);
    std::vector<source::ButtonPress> out;
    while (next_ < presses_.size() && presses_[next_].timestamp_ms <= now)
      out.push_back({source::MouseButton::Left, presses_[next_++]});
    return out;
  }
  void stop() override {}
  std::optional<std::string> failure() const override {
    if (lost_at_ms_ && source::elapsed_ms(MonotonicClock::now(), start_) >= *lost_at_ms_) return kLost;
    return std::nullopt;
  }

 private:
  std::vector<source::ClickPoint> presses_;
  std::optional<std::uint64_t> lost_at_ms_;
  MonotonicClock::time_point start_;
  mutable std::mutex mutex_;
  std::size_t next_ = 0;
};

// A pointer that glides, jumps and rests, with two shapes; its samples are seen once their time
// has come, as a listener would see them.
class FakeCursor final : public source::CursorSource {
 public:
  FakeCursor() {
    for (std::uint32_t i = 0; i < 2; ++i) {
      source::CursorShape shape;
      shape.image = base::RgbaFrame(4 + i, 5);
      for (std::size_t p = 0; p < shape.image.pixels.size(); p += 4)
        shape.image.pixels[p] = 200, shape.image.pixels[p + 1] = static_cast<std::uint8_t>(60 * i),
        shape.image.pixels[p + 3] = 255;
      script_.shapes.push_back(std::move(shape));
    }
    for (std::uint64_t t = 0; t < 1400; t += 9) {
      if (t > 450 && t < 620) continue;  // a rest
      // Whole pixels, as a display gives them.
      const std::uint64_t x = t < 800 ? 10 + t / 12 : 76 - (t - 800) / 20;
      script_.samples.push_back({t, static_cast<float>(x), static_cast<float>(20 + t % 97 / 4), t > 900 ? 1u : 0u});
    }
  }
  base::Status start(MonotonicClock::time_point start) override {
    start_ = start;
    return {};
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ms_ = source::elapsed_ms(MonotonicClock::now(), start_);
  }
  source::CursorTrack take_track() override {
    std::lock_guard lock(mutex_);
    source::CursorTrack out;
    seen(0, 0, out, stopped_ms_.value_or(0));
    return out;
  }
  std::uint64_t seen_since(std::size_t shapes_from, std::size_t samples_from, source::CursorTrack& out) const override {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = source::elapsed_ms(MonotonicClock::now(), start_);
    const std::uint64_t known = std::min(now > 0 ? now - 1 : 0, stopped_ms_.value_or(now));
    seen(shapes_from, samples_from, out, known);
    return known;
  }
  std::optional<std::string> failure() const override { return std::nullopt; }

 private:
  void seen(std::size_t shapes_from, std::size_t samples_from, source::CursorTrack& out, std::uint64_t until) const {
    for (std::size_t i = shapes_from; i < script_.shapes.size(); ++i) out.shapes.push_back(script_.shapes[i]);
    for (std::size_t i = samples_from; i < script_.samples.size() && script_.samples[i].t_ms <= until; ++i)
      out.samples.push_back(script_.samples[i]);
  }

  source::CursorTrack script_;
  MonotonicClock::time_point start_;
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> stopped_ms_;
};

// Typing with pauses, named keys and a combination; a press is seen once its time has come, as
// a listener would see it.
class FakeKeys final : public source::KeySource {
 public:
  FakeKeys() {
    const char* typed = "ls -la";
    for (std::uint64_t i = 0; typed[i]; ++i) script_.push_back({120 + 60 * i, std::string(1, typed[i]), 0, std::string(1, typed[i])});
    script_.push_back({520, "Enter", 0, ""});
    script_.push_back({520, "Enter", 0, ""});  // at the same time
    script_.push_back({1530, "C", source::kModCtrl, ""});  // after a pause longer than the gap
    for (std::uint64_t t : {1700, 1750, 1800}) script_.push_back({t, "\u232b", 0, ""});
  }
  base::Status start(MonotonicClock::time_point start) override {
    start_ = start;
    return {};
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ms_ = source::elapsed_ms(MonotonicClock::now(), start_);
  }
  std::vector<source::KeyPress> take_presses() override {
    std::lock_guard lock(mutex_);
    std::vector<source::KeyPress> out;
    seen(0, out, stopped_ms_.value_or(0));
    return out;
  }
  std::uint64_t seen_since(std::size_t from, std::vector<source::KeyPress>& out) const override {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = source::elapsed_ms(MonotonicClock::now(), start_);
    const std::uint64_t known = std::min(now > 0 ? now - 1 : 0, stopped_ms_.value_or(now));
    seen(from, out, known);
    return known;
  }
  std::optional<std::string> failure() const override { return std::nullopt; }

 private:
  void seen(std::size_t from, std::vector<source::KeyPress>& out, std::uint64_t until) const {
    for (std::size_t i = from; i < script_.size() && script_[i].t_ms <= until; ++i) out.push_back(script_[i]);
  }

  std::vector<source::KeyPress> script_;
  MonotonicClock::time_point start_;
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> stopped_ms_;
};

// A sound at its own pace, as a server gives it: read k returns once k reads' worth of time has
// passed since the first; the samples are a pattern of their own on each channel.
class FakeSound final : public platform::SoundSource {
 public:
  base::Status read(std::int16_t* data, std::size_t samples) override {
    if (!first_) first_ = MonotonicClock::now();
    for (std::size_t i = 0; i < samples; ++i, ++next_) {
      data[2 * i] = static_cast<std::int16_t>(static_cast<std::int64_t>(next_ * 37 % 20000) - 10000);
      data[2 * i + 1] = static_cast<std::int16_t>(static_cast<std::int64_t>(next_ * 11 % 9000) - 4500);
    }
    std::this_thread::sleep_until(*first_ + std::chrono::microseconds(next_ * 1000000 / kRate));
    return {};
  }
  std::uint64_t latency_us() override { return 0; }

 private:
  std::optional<MonotonicClock::time_point> first_;
  std::uint64_t next_ = 0;
};

struct Fakes {
  std::optional<std::uint64_t> screen_fails_after;
  std::vector<source::ClickPoint> presses{{300, 20, 30}, {700, 70, 40}};
  std::optional<std::uint64_t> clicks_lost_at_ms;
  bool cursor = false;  // the pointer as a track of its own
  bool keys = false;    // a key listener
  bool sound = false;   // a sound source
  bool noisy = false;   // pictures a lossless file holds at about their raw size

  source::RecordBackend backend() const {
    return {"fake", [f = *this](const source::RecordTarget&) -> base::Outcome<source::RecordDevices> {
              source::RecordDevices d;
              d.display = ":fake";
              d.region = {0, 0, kWidth, kHeight};
              d.screen = std::make_unique<FakeScreen>(f.screen_fails_after, f.noisy);
              d.clicks = std::make_unique<FakeClicks>(f.presses, f.clicks_lost_at_ms);
              if (f.cursor) d.cursor = std::make_unique<FakeCursor>();
              if (f.keys) d.keys = std::make_unique<FakeKeys>();
              if (f.sound) d.sound = std::make_unique<FakeSound>();
              return d;
            }};
  }
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A record request of `length_ms` through `backend`, its warnings collected.
struct Recording {
  source::RecordBackend backend;
  RecordRequest request;
  std::vector<std::string> warnings;

  Recording(const Fakes& fakes, const std::string& output, std::uint64_t length_ms) : backend(fakes.backend()) {
    request.output = output;
    request.capture.backend = &backend;
    request.capture.fps = 30;
    request.capture.length = std::chrono::milliseconds(length_ms);
    request.capture.on_warning = [this](const std::string& w) { warnings.push_back(w); };
  }
  bool warned(const std::string& part) const {
    for (const auto& w : warnings)
      if (w.find(part) != std::string::npos) return true;
    return false;
  }
};

// The kept capture rendered again as `velmora render` would: what the record wrote.
std::string render_kept(const std::string& dir, const std::string& output, std::uint32_t fps,
                        const RenderLook& look = {}) {
  VideoRenderRequest render;
  render.look = look;
  render.input = dir + "/capture.mkv";
  render.output = output;
  auto clicks = read_clicks_file(dir + "/clicks.json");
  EXPECT_TRUE(clicks.has_value()) << clicks.error();
  if (clicks.has_value()) render.clicks = clicks.value();
  if (fs::exists(dir + "/cursor.json")) {
    auto track = overlay::read_cursor_track(dir + "/cursor.json");
    EXPECT_TRUE(track.has_value()) << track.error();
    if (track.has_value()) render.cursor_track = track.value();
  }
  if (fs::exists(dir + "/keys.json")) {
    auto keys = source::read_keys_file(dir + "/keys.json");
    EXPECT_TRUE(keys.has_value()) << keys.error();
    if (keys.has_value()) render.keys = keys.value();
  }
  if (fs::exists(dir + "/capture.wav")) render.sound_input = dir + "/capture.wav";
  render.fps = fps;
  auto rendered = render_video(render);
  EXPECT_TRUE(rendered.has_value()) << rendered.error();
  return contents(output);
}

// Whether two outputs are the same. A WebM file names its tracks by random numbers, so two of
// them are the same when their pictures and sound decode to the same; any other, byte for byte.
bool same_output(const std::string& a, const std::string& b) {
  if (fs::path(a).extension() != ".webm") return contents(a) == contents(b);
  auto in_a = media::open_input(a, 30), in_b = media::open_input(b, 30);
  if (!in_a.has_value() || !in_b.has_value()) return false;
  base::RgbaFrame fa, fb;
  for (;;) {
    const source::FrameRead ra = in_a.value()->read_next(fa), rb = in_b.value()->read_next(fb);
    if (ra.has_frame() != rb.has_frame()) return false;
    if (!ra.has_frame()) break;
    if (ra.timestamp_ms() != rb.timestamp_ms() || fa.pixels != fb.pixels) return false;
  }
  auto sound_a = media::open_audio_track(a), sound_b = media::open_audio_track(b);
  if (!sound_a.has_value() || !sound_b.has_value() || !sound_a.value() != !sound_b.value()) return false;
  if (!sound_a.value()) return true;
  const auto all = [](media::PcmSource& source) {
    std::vector<float> samples;
    for (;;) {
      auto got = source.read(48000, samples);
      if (!got.has_value() || got.value() == 0) return samples;
    }
  };
  const std::vector<float> sa = all(*sound_a.value());
  return !sa.empty() && sa == all(*sound_b.value());
}

std::uint64_t frames_in(const std::string& path) {
  auto opened = media::open_input(path, 30);
  EXPECT_TRUE(opened.has_value()) << path;
  if (!opened.has_value()) return 0;
  base::RgbaFrame frame;
  std::uint64_t n = 0;
  while (opened.value()->read_next(frame).has_frame()) ++n;
  return n;
}

// The tee of --keep-raw holds what the live render saw: rendering it again gives the same bytes,
// whether the whole recording was rendered live or the render fell behind and read the rest
// from the file, with the pointer drawn from its track (smoothed, or as it was) as it came, and
// with the keys' caption drawn as the presses came, and with the sound read from its file as it
// grew.
TEST(RecordLive, KeptCaptureRendersToTheSameOutput) {
  struct Case {
    const char* output;
    std::size_t queue;  // 0: the default, which holds the camera's look-ahead
    bool spills;
    std::optional<overlay::CursorMode> cursor;  // a track of its own, drawn so
    bool keys = false;
    bool sound = false;
  } cases[] = {{"live.gif", 0, false, std::nullopt},
               {"spilled.gif", 1, true, std::nullopt},
               {"frames/", 1, true, std::nullopt},
               {"smooth.gif", 0, false, overlay::CursorMode::Smooth},
               {"smooth-spilled.gif", 1, true, overlay::CursorMode::Smooth},
               {"raw.gif", 0, false, overlay::CursorMode::Raw},
               {"keys.gif", 0, false, std::nullopt, true},
               {"keys-spilled.gif", 1, true, std::nullopt, true},
               {"keys-smooth.gif", 0, false, overlay::CursorMode::Smooth, true},
               {"sound.mp4", 0, false, std::nullopt, false, true},
               {"sound-spilled.webm", 1, true, std::nullopt, false, true},
               {"keys-sound.webm", 0, false, overlay::CursorMode::Smooth, true, true}};
  for (const auto& c : cases) {
    velmora::testing::TempDir dir;
    Fakes fakes;
    fakes.cursor = c.cursor.has_value();
    fakes.keys = c.keys;
    fakes.sound = c.sound;
    // The sound's file holds samples once a second of them has come.
    Recording rec(fakes, dir.file(c.output), c.keys || c.sound ? 2200 : 1200);
    rec.request.capture.keys = c.keys;
    rec.request.sound = c.sound;
    if (c.cursor) rec.request.look.cursor.mode = *c.cursor;
    rec.request.keep_raw_dir = dir.file("keep");
    rec.request.live_queue_frames = c.queue;
    auto recorded = record_screen(rec.request);
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    const auto& r = recorded.value();
    EXPECT_EQ(r.capture.spilled_from_ms.has_value(), c.spills) << c.output;
    EXPECT_EQ(rec.warned("The render fell behind the capture"), c.spills) << c.output;
    EXPECT_EQ(r.capture.clicks.size(), 2u);
    EXPECT_GT(r.render.frames, 20u);
    EXPECT_EQ(frames_in(dir.file("keep/capture.mkv")), r.capture.frames);
    EXPECT_EQ(r.capture.cursor.has_value(), c.cursor.has_value()) << c.output;
    if (r.capture.cursor) {
      EXPECT_GT(r.capture.cursor->samples.size(), 60u) << c.output;
      EXPECT_TRUE(fs::exists(dir.file("keep/cursor.json"))) << c.output;
    }
    EXPECT_EQ(r.capture.keys_recorded, c.keys) << c.output;
    if (c.keys) {
      EXPECT_GE(r.capture.keys.size(), 10u) << c.output;
      EXPECT_TRUE(fs::exists(dir.file("keep/keys.json"))) << c.output;
    }
    if (c.sound) {
      EXPECT_FALSE(rec.warned("sound")) << c.output;
      ASSERT_TRUE(r.capture.sound_path.has_value()) << c.output;
      EXPECT_EQ(*r.capture.sound_path, dir.file("keep/capture.wav"));
      // Some of the fake's second and a bit at least (the file starts at the first frame).
      EXPECT_GT(fs::file_size(dir.file("keep/capture.wav")), 44u + 48000u * 4) << c.output;
      auto track = media::open_audio_track(dir.file(c.output));
      ASSERT_TRUE(track.has_value()) << track.error();
      EXPECT_TRUE(track.value()) << c.output << " has no sound track";
    }
    if (std::string(c.output) == "frames/") {
      VideoRenderRequest again;
      again.input = dir.file("keep/capture.mkv");
      again.output = dir.file("again/");
      again.clicks = read_clicks_file(dir.file("keep/clicks.json")).value();
      again.fps = 30;
      ASSERT_TRUE(render_video(again).has_value());
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir.file("frames"))) names.push_back(e.path().filename().string());
      ASSERT_EQ(names.size(), r.render.frames);
      for (const auto& n : names)
        EXPECT_EQ(contents(dir.file("frames/" + n)), contents(dir.file("again/" + n))) << n;
    } else {
      const std::string again = dir.file("again" + fs::path(c.output).extension().string());
      render_kept(dir.file("keep"), again, 30, rec.request.look);
      EXPECT_TRUE(same_output(dir.file(c.output), again)) << c.output;
    }
  }
}

// Every frame the grabber gave, in order, with its time: what the render should have seen.
struct GrabLog {
  std::vector<base::RgbaFrame> frames;
  std::vector<std::uint64_t> times;
  void listen(RecordRequest& request) {
    request.capture.on_frame = [this](const base::RgbaFrame& f, std::uint64_t t) {
      frames.push_back(f);
      times.push_back(t);
    };
  }
};

class LoggedFrames final : public source::FrameSource {
 public:
  explicit LoggedFrames(const GrabLog& log) : log_(log) {}
  source::FrameSize frame_size() const override { return {kWidth, kHeight}; }
  std::optional<std::uint32_t> frame_rate() const override { return std::nullopt; }
  std::optional<std::uint64_t> frame_count() const override { return std::nullopt; }
  source::FrameRead read_next(base::RgbaFrame& frame) override {
    if (next_ == log_.frames.size()) return source::FrameRead::end();
    frame = log_.frames[next_];
    return source::FrameRead::frame(log_.times[next_++]);
  }

 private:
  const GrabLog& log_;
  std::size_t next_ = 0;
};

// The grabbed frames rendered in one go with the capture's final clicks and pointer track: the
// output a recording gives when nothing goes through a file.
std::string render_grabbed(const GrabLog& log, const RecordRequest& request, const GrabSummary& capture,
                           const std::string& output) {
  VideoRenderRequest render;
  render.input = "grabbed";
  render.output = output;
  render.look = request.look;
  render.fps = 30;
  const ClickFeed clicks = [&](std::uint64_t) {
    return ArrivingClicks{capture.clicks, std::numeric_limits<std::uint64_t>::max(), true};
  };
  const CursorFeed cursor = [&](std::uint64_t, std::size_t shapes, std::size_t samples) {
    ArrivingCursor all;
    all.complete = true;
    all.known_ms = std::numeric_limits<std::uint64_t>::max();
    all.more.shapes.assign(capture.cursor->shapes.begin() + static_cast<std::ptrdiff_t>(shapes), capture.cursor->shapes.end());
    all.more.samples.assign(capture.cursor->samples.begin() + static_cast<std::ptrdiff_t>(samples),
                            capture.cursor->samples.end());
    return all;
  };
  const bool drawn = capture.cursor && request.look.cursor.mode != overlay::CursorMode::None;
  auto rendered = render_frames(render, std::make_unique<LoggedFrames>(log), clicks, drawn ? &cursor : nullptr);
  EXPECT_TRUE(rendered.has_value()) << rendered.error();
  return contents(output);
}

// A render that keeps falling behind and catching up: the frames that find the queue full go to
// a file, which is closed and read back once the render has come to it while the capture goes
// on, and the next fall starts another. The output is the one of all the frames rendered at
// once, every frame in it once and in order, and no file is left.
TEST(RecordLive, SpillFilesAreReadBackWhileRecordingAndRenderAsIfNothingSpilled) {
  const std::optional<overlay::CursorMode> cursors[] = {std::nullopt, overlay::CursorMode::Smooth};
  for (const auto& cursor : cursors) {
    velmora::testing::TempDir dir;
    Fakes fakes;
    fakes.cursor = cursor.has_value();
    fakes.presses = {{300, 20, 30}, {700, 70, 40}, {1900, 40, 50}};
    Recording rec(fakes, dir.file("out/out.gif"), 3000);
    fs::create_directory(dir.file("out"));
    if (cursor) rec.request.look.cursor.mode = *cursor;
    rec.request.live_queue_frames = 1;
    GrabLog log;
    log.listen(rec.request);
    auto recorded = record_screen(rec.request);
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    const auto& r = recorded.value();
    ASSERT_TRUE(r.capture.spilled_from_ms.has_value());
    EXPECT_GE(r.capture.spill_files, 2u);
    EXPECT_GT(r.capture.spill_frames, 0u);
    EXPECT_LT(r.capture.spill_frames, r.capture.frames);
    // Read back before the end, not after it.
    EXPECT_GT(r.capture.spill_read_live, 0u);
    EXPECT_TRUE(rec.warned(" lossless files, and ")) << (rec.warnings.empty() ? "" : rec.warnings.back());
    EXPECT_EQ(r.capture.frames, log.frames.size());
    EXPECT_EQ(r.capture.dropped, 0u);
    EXPECT_TRUE(contents(dir.file("out/out.gif")) == render_grabbed(log, rec.request, r.capture, dir.file("all.gif")));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("out")), fs::directory_iterator()), 1);
  }
}

// A second stop while files are still to be read: the output holds what was rendered, and
// everything after it, from however many files and the frames held between them, is one
// capture file that holds exactly the grabbed frames from there on, timed from there, with the
// clicks from there.
TEST(RecordLive, SecondStopKeepsTheRestOfEveryFileAsOneCapture) {
  velmora::testing::TempDir dir;
  Fakes fakes;
  fakes.presses = {{300, 20, 30}, {700, 70, 40}, {1900, 40, 50}, {2600, 60, 20}};
  Recording rec(fakes, dir.file("out.gif"), 3000);
  rec.request.live_queue_frames = 1;
  std::atomic<bool> cancel{false};
  rec.request.cancel = &cancel;
  rec.request.on_grabbed = [&](const GrabSummary&) { cancel = true; };
  GrabLog log;
  log.listen(rec.request);
  auto recorded = record_screen(rec.request);
  ASSERT_TRUE(recorded.has_value()) << recorded.error();
  const auto& r = recorded.value();
  ASSERT_TRUE(r.render_stopped.has_value());
  EXPECT_NE(r.render_stopped->find("is a capture of its own. The capture is kept in " + dir.file("out.capture.mkv")),
            std::string::npos)
      << *r.render_stopped;
  auto kept = media::open_input(dir.file("out.capture.mkv"), 30);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  std::vector<base::RgbaFrame> frames;
  std::vector<std::uint64_t> times;
  for (base::RgbaFrame f; kept.value()->read_next(f).has_frame();) {
    frames.push_back(f);
  }
  kept = media::open_input(dir.file("out.capture.mkv"), 30);
  for (base::RgbaFrame f;;) {
    const auto read = kept.value()->read_next(f);
    if (!read.has_frame()) break;
    times.push_back(read.timestamp_ms());
  }
  ASSERT_GT(frames.size(), 0u);
  ASSERT_LT(frames.size(), log.frames.size());
  const std::size_t first = log.frames.size() - frames.size();
  const std::uint64_t from = log.times[first];
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].pixels == log.frames[first + i].pixels) << "frame " << i;
    EXPECT_EQ(times[i], log.times[first + i] - from) << "frame " << i;
  }
  EXPECT_NE(r.render_stopped->find("; the rest, from " + std::to_string((from + 50) / 1000)), std::string::npos)
      << *r.render_stopped;
  std::vector<source::ClickPoint> expected;
  for (const auto& c : r.capture.clicks)
    if (c.timestamp_ms >= from) expected.push_back({c.timestamp_ms - from, c.x, c.y});
  const auto clicks = read_clicks_file(dir.file("out.clicks.json"));
  ASSERT_TRUE(clicks.has_value()) << clicks.error();
  ASSERT_EQ(clicks.value().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(clicks.value()[i].timestamp_ms, expected[i].timestamp_ms);
  // The output, the rest and its clicks; no part of the spill is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// The disk fills while a spill file is written (the render cannot take a frame meanwhile: its
// output is a pipe nobody reads yet): as without the render, the capture ends there, the file
// is cut back to what the disk took in full and that much is rendered, with a warning.
TEST(RecordLive, SpillFileTheDiskFillsEndsTheCaptureAndRendersWhatItHolds) {
  velmora::testing::TempDir dir;
  const std::string pipe = dir.file("out.gif");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const auto child = media::testing::run_in_child({600 * 1024, false}, [&]() -> std::string {
    Fakes fakes;
    fakes.noisy = true;
    Recording rec(fakes, pipe, 20000);
    rec.request.live_queue_frames = 1;
    std::atomic<bool> captured{false};
    rec.request.on_grabbed = [&](const GrabSummary&) { captured = true; };
    std::string output;
    std::thread reader([&] {
      const int fd = open(pipe.c_str(), O_RDONLY);
      if (fd < 0) return;
      for (int i = 0; i < 3000 && !captured; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      char buf[65536];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
      close(fd);
    });
    // The reader is there before the output is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto recorded = record_screen(rec.request);
    reader.join();
    if (!recorded.has_value()) return "error: " + recorded.error();
    const auto& r = recorded.value();
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) left += e.path() != pipe;
    std::string text = "failure=" + r.capture.failure.value_or("none") + "\n";
    text += "warned=" + std::to_string(rec.warned("Failed to write the capture: " + r.capture.failure.value_or("?"))) + "\n";
    text += "duration=" + std::to_string(r.capture.duration_ms) + "\n";
    text += "grabbed=" + std::to_string(r.capture.frames) + "\n";
    text += "rendered=" + std::to_string(r.render.frames) + "\n";
    // A whole GIF: its header, and its trailer once the render finished it.
    text += "whole=" + std::to_string(output.rfind("GIF89a", 0) == 0 && output.back() == ';') + "\n";
    text += "left=" + std::to_string(left) + "\n";
    return text;
  });
  ASSERT_TRUE(child.completed) << child.text;
  const auto field = [&](const std::string& name) {
    const auto at = child.text.find(name + "=");
    if (at == std::string::npos) return std::string();
    const auto start = at + name.size() + 1;
    return child.text.substr(start, child.text.find('\n', start) - start);
  };
  EXPECT_EQ(field("failure").rfind("cannot encode frame ", 0), 0u) << child.text;
  EXPECT_NE(field("failure").find("File too large"), std::string::npos) << child.text;
  EXPECT_EQ(field("warned"), "1") << child.text;
  // Ended by the full disk, long before its length.
  EXPECT_LT(std::stoull("0" + field("duration")), 15000u) << child.text;
  const auto rendered = std::stoull("0" + field("rendered"));
  EXPECT_GT(rendered, 3u) << child.text;
  EXPECT_LT(rendered, std::stoull("0" + field("grabbed"))) << child.text;
  EXPECT_EQ(field("whole"), "1") << child.text;
  EXPECT_EQ(field("left"), "0") << child.text;
}

// Without --keep-raw the file is only the spill: the render reads the frames it could not take
// from there after the end, says so, and removes the file once the output is complete.
TEST(RecordLive, SlowRenderSpillsToTheFileAndRendersItAfterTheEnd) {
  velmora::testing::TempDir dir;
  Recording rec(Fakes{}, dir.file("out.gif"), 1200);
  rec.request.live_queue_frames = 1;
  auto recorded = record_screen(rec.request);
  ASSERT_TRUE(recorded.has_value()) << recorded.error();
  const auto& r = recorded.value();
  ASSERT_TRUE(r.capture.spilled_from_ms.has_value());
  EXPECT_TRUE(rec.warned("s: the frames from there went to a lossless file and are rendered now"));
  // Rendered past the spill, to the end of the capture.
  EXPECT_GT(r.render.last_frame_ms, *r.capture.spilled_from_ms);
  EXPECT_GE(r.render.last_frame_ms + 2 * 34, r.capture.duration_ms);
  EXPECT_FALSE(fs::exists(r.capture.path));
  EXPECT_TRUE(fs::exists(dir.file("out.gif")));
  // Nothing else is left beside the output.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A stop during the final render ends it, finishes the output with what was rendered, and keeps
// the lossless capture of the rest with its clicks (and its sound, from there), naming them and
// the command that renders them.
TEST(RecordLive, SecondStopDuringTheFinalRenderKeepsTheCapture) {
  const struct {
    bool keep_raw;
    const char* output;
    bool sound;
  } cases[] = {{false, "out.gif", false}, {true, "out.gif", false}, {false, "out.mp4", true}};
  for (const auto& c : cases) {
    const bool keep_raw = c.keep_raw;
    velmora::testing::TempDir dir;
    Fakes fakes;
    fakes.sound = c.sound;
    Recording rec(fakes, dir.file(c.output), c.sound ? 2200 : 1200);
    rec.request.sound = c.sound;
    rec.request.live_queue_frames = 1;
    if (keep_raw) rec.request.keep_raw_dir = dir.file("keep");
    std::atomic<bool> cancel{false};
    rec.request.cancel = &cancel;
    std::uintmax_t sound_bytes = 0;  // of the whole recording's sound file
    rec.request.on_grabbed = [&](const GrabSummary& s) {
      if (s.sound_path) sound_bytes = fs::file_size(*s.sound_path);
      cancel = true;
    };
    auto recorded = record_screen(rec.request);
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    const auto& r = recorded.value();
    ASSERT_TRUE(r.render_stopped.has_value()) << keep_raw;
    const std::string kept = keep_raw ? dir.file("keep/capture.mkv") : dir.file("out.capture.mkv");
    const std::string clicks = keep_raw ? dir.file("keep/clicks.json") : dir.file("out.clicks.json");
    EXPECT_NE(r.render_stopped->find("The render was stopped: " + dir.file(c.output) + " holds the recording up to "),
              std::string::npos)
        << *r.render_stopped;
    EXPECT_NE(r.render_stopped->find("The capture is kept in " + kept + " (its clicks in " + clicks + ")"),
              std::string::npos)
        << *r.render_stopped;
    EXPECT_NE(r.render_stopped->find("render it with `velmora render " + kept + " --clicks " + clicks),
              std::string::npos)
        << *r.render_stopped;
    EXPECT_TRUE(fs::exists(dir.file(c.output)));
    if (c.sound) {
      // The sound of the part from the spill on, beside the capture of it.
      EXPECT_NE(r.render_stopped->find("(its sound in " + dir.file("out.capture.wav") + ")"), std::string::npos)
          << *r.render_stopped;
      EXPECT_NE(r.render_stopped->find(" --audio-file " + dir.file("out.capture.wav") + " -o "), std::string::npos)
          << *r.render_stopped;
      // (The rest starts at the file the render was stopped in or before, at or after the
      // first fall behind.)
      ASSERT_TRUE(r.rest_from_ms.has_value());
      ASSERT_GE(*r.rest_from_ms, *r.capture.spilled_from_ms);
      ASSERT_GT(*r.rest_from_ms, 0u);
      ASSERT_GT(sound_bytes, 44u + *r.rest_from_ms * 48 * 4);
      EXPECT_EQ(fs::file_size(dir.file("out.capture.wav")), sound_bytes - *r.rest_from_ms * 48 * 4);
    }
    // What the output lacks is in the kept file: the whole capture with --keep-raw, else the
    // part from the spill on (its clicks timed from there).
    const std::uint64_t in_file = frames_in(kept);
    if (keep_raw) {
      EXPECT_EQ(in_file, r.capture.frames);
    } else {
      EXPECT_GT(in_file, 0u);
      EXPECT_LT(in_file, r.capture.frames);
      const auto rest = read_clicks_file(clicks);
      ASSERT_TRUE(rest.has_value());
      for (const auto& c : rest.value()) EXPECT_LT(c.timestamp_ms, r.capture.duration_ms - *r.capture.spilled_from_ms);
    }
  }
}

// A display that goes away mid-recording, seen by the screen or by the click listener, ends the
// capture; what was grabbed is rendered, with a warning, and nothing fails.
TEST(RecordLive, LostDisplayEndsTheCaptureAndRendersWhatWasGrabbed) {
  struct Case {
    const char* what;
    Fakes fakes;
  } cases[] = {
      {"screen", Fakes{12, {{100, 10, 10}}, std::nullopt}},
      {"clicks", Fakes{std::nullopt, {{100, 10, 10}}, 500}},
  };
  for (const auto& c : cases) {
    velmora::testing::TempDir dir;
    // Long enough that only the lost display can end it in time.
    Recording rec(c.fakes, dir.file("out.gif"), 60000);
    const auto began = MonotonicClock::now();
    auto recorded = record_screen(rec.request);
    ASSERT_TRUE(recorded.has_value()) << c.what << ": " << recorded.error();
    EXPECT_LT(MonotonicClock::now() - began, std::chrono::seconds(50)) << c.what;
    const auto& r = recorded.value();
    EXPECT_EQ(r.capture.ended_early, kLost) << c.what;
    EXPECT_TRUE(rec.warned(kLost + "; the capture ends there and what was grabbed is rendered")) << c.what;
    EXPECT_GT(r.render.frames, 0u) << c.what;
    EXPECT_TRUE(fs::exists(dir.file("out.gif"))) << c.what;

    // The capture alone (the path of timeline edits) ends the same way and keeps its file.
    GrabRequest alone = rec.request.capture;
    alone.raw_path = dir.file("alone.mkv");
    auto captured = grab_screen(alone);
    ASSERT_TRUE(captured.has_value()) << c.what << ": " << captured.error();
    EXPECT_EQ(captured.value().ended_early, kLost) << c.what;
    EXPECT_EQ(frames_in(dir.file("alone.mkv")), captured.value().frames) << c.what;
  }
}

// A display lost before the first picture leaves nothing to render: the error, and no file.
TEST(RecordLive, DisplayLostBeforeTheFirstFrameFailsAndLeavesNothing) {
  velmora::testing::TempDir dir;
  Recording rec(Fakes{0, {}, std::nullopt}, dir.file("out.gif"), 2000);
  auto recorded = record_screen(rec.request);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error(), kLost);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
  // No back end: the system records no screen.
  rec.request.capture.backend = nullptr;
  recorded = record_screen(rec.request);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_NE(recorded.error().find("Recording the screen is not available on this system"), std::string::npos);
}

}  // namespace
}  // namespace velmora::studio
