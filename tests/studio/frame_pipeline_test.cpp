// The read loop with its frames composed on several threads, and the director that plans each
// frame before: the same frames whatever the workers, failures that stop it where they happen,
// and plans from feeds as they arrive that equal the plans from the whole lists.
#include "studio/frame_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "source/retimed_source.hpp"
#include "studio/director.hpp"

namespace velmora::studio {
namespace {

constexpr std::uint32_t kW = 96, kH = 64, kFps = 30;
constexpr std::size_t kFrames = 45;

// Pictures that differ from frame to frame: a gradient and a block that walks across.
std::vector<base::RgbaFrame> pictures(std::size_t count) {
  std::vector<base::RgbaFrame> out;
  for (std::size_t i = 0; i < count; ++i) {
    base::RgbaFrame f(kW, kH);
    for (std::uint32_t y = 0; y < kH; ++y)
      for (std::uint32_t x = 0; x < kW; ++x) {
        std::uint8_t* p = f.at(x, y);
        const bool block = x / 8 == (i % 12) && y / 8 == (i / 12) % 8;
        p[0] = static_cast<std::uint8_t>(x * 2 + i);
        p[1] = static_cast<std::uint8_t>(y * 3);
        p[2] = block ? 250 : static_cast<std::uint8_t>(40 + (x ^ y));
        p[3] = 255;
      }
    out.push_back(std::move(f));
  }
  return out;
}

class ListSource final : public source::FrameSource {
 public:
  explicit ListSource(std::vector<base::RgbaFrame> frames, std::optional<std::size_t> fail_at = std::nullopt,
                      std::optional<std::size_t> throw_at = std::nullopt)
      : frames_(std::move(frames)), fail_at_(fail_at), throw_at_(throw_at) {}
  source::FrameSize frame_size() const override { return {kW, kH}; }
  std::optional<std::uint32_t> frame_rate() const override { return kFps; }
  std::optional<std::uint64_t> frame_count() const override { return frames_.size(); }
  source::FrameRead read_next(base::RgbaFrame& frame) override {
    ++reads;
    if (fail_at_ && next_ == *fail_at_) return source::FrameRead::failure("the cable came loose");
    if (throw_at_ && next_ == *throw_at_) throw std::runtime_error("the decoder broke");
    if (next_ >= frames_.size()) return source::FrameRead::end();
    frame = frames_[next_];
    return source::FrameRead::frame(source::frame_time_ms(next_++, kFps));
  }
  std::size_t reads = 0;

 private:
  std::vector<base::RgbaFrame> frames_;
  std::optional<std::size_t> fail_at_;
  std::optional<std::size_t> throw_at_;
  std::size_t next_ = 0;
};

// Keeps every frame; refuses the one at `refuse_at`.
class KeepingSink final : public media::FrameSink {
 public:
  explicit KeepingSink(std::optional<std::size_t> refuse_at = std::nullopt) : refuse_at_(refuse_at) {}
  base::Status open(const std::string&, const media::StreamShape&) override { return {}; }
  base::Status add_frame(const base::RgbaFrame& frame) override {
    ++calls;
    if (refuse_at_ && frames.size() == *refuse_at_) return base::unexpected("No space left on device");
    frames.push_back(frame);
    return {};
  }
  base::Outcome<std::uint64_t> finish() override { return frames.size(); }
  void abort() override {}
  std::vector<base::RgbaFrame> frames;
  std::size_t calls = 0;

 private:
  std::optional<std::size_t> refuse_at_;
};

composer::CanvasConfig small_canvas() {
  composer::CanvasConfig c;
  c.width = 160;
  c.height = 90;
  c.padding = 8;
  c.corner_radius = 6;
  c.colours = {{20, 30, 60}, {200, 120, 40}};
  c.framing = composer::Framing::FitAspect;
  c.filter = composer::ScaleFilter::Smooth;
  c.finish = composer::WindowFinish::Soft;
  return c;
}

// Clicks close enough for a pan within the hold, and one late on its own.
std::vector<source::ClickPoint> clicks() { return {{150, 20, 15}, {600, 70, 40}, {1000, 50, 30}}; }

source::CursorShape shape(std::uint8_t shade) {
  source::CursorShape s;
  s.image = base::RgbaFrame(5, 7);
  for (std::uint32_t y = 0; y < 7; ++y)
    for (std::uint32_t x = 0; x < 5; ++x) {
      std::uint8_t* p = s.image.at(x, y);
      const bool rim = x == 0 || y == 0 || x == 4 || y == 6;
      p[0] = p[1] = p[2] = rim ? 0 : shade;
      p[3] = static_cast<std::uint8_t>(x + y < 9 ? 255 : 0);
    }
  s.hot_x = 1;
  s.hot_y = 1;
  return s;
}

// A pointer that wanders, stops a while, and changes its shape on the way.
source::CursorTrack track(std::uint64_t until_ms) {
  source::CursorTrack t;
  t.shapes = {shape(255), shape(120)};
  for (std::uint64_t ms = 0; ms <= until_ms; ms += 16) {
    const bool still = ms > until_ms / 2 && ms < until_ms / 2 + 400;
    const float s = static_cast<float>(still ? until_ms / 2 : ms) / 1000.0f;
    t.samples.push_back({ms, 10.0f + 70.0f * s, 50.0f - 25.0f * s, ms > until_ms / 3 ? 1u : 0u});
  }
  return t;
}

overlay::CursorLook look() {
  overlay::CursorLook l;
  l.hide_idle_ms = 300;
  return l;
}

VideoDirection direction(RenderClickStyle style, std::vector<source::ClickPoint> given,
                         const source::CursorTrack& pointer) {
  VideoDirection d;
  d.size = {kW, kH};
  d.clicks = std::move(given);
  d.click_style = style;
  d.cursor_look = look();
  d.frame_ms = 1000.0 / kFps;
  d.cursor.emplace(overlay::CursorPath(pointer, d.clicks, d.cursor_look, d.frame_ms), 1.5f);
  return d;
}

runtime::WorkerPool pool_of(runtime::Runtime& rt) {
  return runtime::WorkerPool{rt.worker_context().get_executor(), rt.worker_count()};
}

struct Rendered {
  std::vector<base::RgbaFrame> frames;
  ReadLoopResult result;
};

Rendered render(RenderClickStyle style, const ReadLoopWorkers& workers) {
  const composer::Compositor compositor(small_canvas());
  VideoDirector director(compositor, direction(style, clicks(), track(1600)));
  ListSource source(pictures(kFrames));
  KeepingSink sink;
  const auto done = run_read_loop(source, director, compositor, sink, {}, workers);
  EXPECT_TRUE(done.has_value()) << done.error();
  return {std::move(sink.frames), done.has_value() ? done.value() : ReadLoopResult{}};
}

TEST(ReadLoop, SeveralWorkersGiveTheFramesOfOneThread) {
  for (const RenderClickStyle style : {RenderClickStyle::Ripple, RenderClickStyle::Ring}) {
    SCOPED_TRACE(style == RenderClickStyle::Ripple ? "ripples" : "ring");
    {
      // The fixture draws what the plan holds: ripples or the ring, and the pointer.
      const composer::Compositor compositor(small_canvas());
      VideoDirector director(compositor, direction(style, clicks(), track(1600)));
      std::size_t marked = 0, pointed = 0;
      for (std::size_t i = 0; i < kFrames; ++i) {
        const FramePlan plan = director.plan(i, source::frame_time_ms(i, kFps)).value();
        marked += plan.halo || !plan.ripples.empty();
        pointed += plan.cursor.has_value();
      }
      EXPECT_GT(marked, 5u);
      EXPECT_GT(pointed, 20u);
    }
    const Rendered one = render(style, {});
    ASSERT_EQ(one.frames.size(), kFrames);
    EXPECT_EQ(one.result.frames, kFrames);
    EXPECT_EQ(one.result.most_in_flight, 1u);
    struct Case {
      unsigned threads;
      std::size_t in_flight;
    } cases[] = {{1, 1}, {2, 1}, {3, 2}, {6, 4}, {8, 6}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.threads) + " workers, " + std::to_string(c.in_flight) + " in flight");
      runtime::Runtime rt(c.threads);
      const Rendered many = render(style, {pool_of(rt), c.in_flight});
      ASSERT_EQ(many.frames.size(), kFrames);
      for (std::size_t i = 0; i < kFrames; ++i)
        ASSERT_TRUE(many.frames[i].pixels == one.frames[i].pixels) << "frame " << i;
      EXPECT_GE(many.result.most_in_flight, 1u);
      EXPECT_LE(many.result.most_in_flight, c.in_flight);
      EXPECT_EQ(many.result.last_frame_ms, one.result.last_frame_ms);
    }
  }
}

TEST(ReadLoop, InFlightFollowsMemoryAndProcessors) {
  struct Case {
    std::size_t picture, canvas;
    unsigned processors;
    std::size_t expected;
    std::size_t budget = kReadLoopBytes;
  } cases[] = {
      {1920 * 1080, 1280 * 720, 15, 3},  // three 1080p frames fill the budget
      {1280 * 720, 1280 * 720, 15, 5},
      {1280 * 720, 1280 * 720, 2, 3},  // two composed while the third waits
      {1280 * 720, 1280 * 720, 1, 2},
      {3840 * 2160, 1280 * 720, 15, 1},
      {1920 * 1080, 1280 * 720, 15, 2, kReadLoopVideoBytes},  // beside a video encoder
      {1280 * 720, 1280 * 720, 15, 3, kReadLoopVideoBytes},
      {64 * 64, 64 * 64, 64, kReadLoopMaxInFlight},
      {8000 * 8000, 1280 * 720, 15, 1},  // never none
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_loop_in_flight(c.picture, c.canvas, c.processors, c.budget), c.expected)
        << c.picture << " " << c.canvas << " " << c.processors;
}

TEST(ReadLoop, AFailureOrACancelStopsItWithNoFrameAfter) {
  struct Workers {
    unsigned threads;  // 0: no pool
    std::size_t in_flight;
  } configs[] = {{0, 0}, {2, 1}, {4, 3}};
  enum class Stop { SinkRefuses, Cancel, ReadFails };
  for (const Workers& w : configs)
    for (const Stop stop : {Stop::SinkRefuses, Stop::Cancel, Stop::ReadFails}) {
      SCOPED_TRACE(std::to_string(w.threads) + " workers, case " + std::to_string(static_cast<int>(stop)));
      std::optional<runtime::Runtime> rt;
      ReadLoopWorkers workers;
      if (w.threads) {
        rt.emplace(w.threads);
        workers = {pool_of(*rt), w.in_flight};
      }
      const composer::Compositor compositor(small_canvas());
      VideoDirector director(compositor, direction(RenderClickStyle::Ripple, clicks(), track(1600)));
      ListSource source(pictures(kFrames),
                        stop == Stop::ReadFails ? std::optional<std::size_t>(7) : std::nullopt);
      KeepingSink sink(stop == Stop::SinkRefuses ? std::optional<std::size_t>(5) : std::nullopt);
      std::atomic<bool> cancel{false};
      std::vector<std::uint64_t> told;
      ReadLoopHooks hooks;
      hooks.cancelled = [&] { return cancel.load(); };
      hooks.cancel_error = [] { return base::unexpected("Render cancelled", base::ErrorKind::Cancelled); };
      hooks.read_failed = [](const std::string& reason) {
        return base::unexpected("Failed to read input in.mp4: " + reason, base::ErrorKind::Io);
      };
      hooks.frame_written = [&](std::uint64_t n) {
        told.push_back(n);
        if (stop == Stop::Cancel && n == 3) cancel = true;
      };
      const auto done = run_read_loop(source, director, compositor, sink, hooks, workers);
      ASSERT_FALSE(done.has_value());
      const std::size_t most = std::max<std::size_t>(w.in_flight, 1);
      // With workers the loop's reader may be a few frames further on.
      const std::size_t ahead = w.threads ? kReadAheadFrames : 0;
      switch (stop) {
        case Stop::SinkRefuses:
          EXPECT_EQ(done.error(), "No space left on device");
          EXPECT_EQ(done.error_kind(), base::ErrorKind::Io);
          EXPECT_EQ(sink.frames.size(), 5u);
          EXPECT_EQ(sink.calls, 6u);
          // Nothing is read past the frames already in flight.
          EXPECT_LE(source.reads, 6 + most + ahead);
          break;
        case Stop::Cancel:
          EXPECT_EQ(done.error(), "Render cancelled");
          EXPECT_EQ(done.error_kind(), base::ErrorKind::Cancelled);
          EXPECT_EQ(sink.calls, 3u);
          EXPECT_LE(source.reads, 4 + most + ahead);
          break;
        case Stop::ReadFails:
          EXPECT_EQ(done.error(), "Failed to read input in.mp4: the cable came loose");
          EXPECT_EQ(done.error_kind(), base::ErrorKind::Io);
          EXPECT_EQ(source.reads, 8u);
          EXPECT_LE(sink.calls, 7u);
          EXPECT_GE(sink.calls + most, 7u);
          break;
      }
      // Progress is told once per frame the sink took, in order.
      std::vector<std::uint64_t> expected(sink.frames.size());
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
      EXPECT_EQ(told, expected);
    }
}

TEST(ReadLoop, AReadThatThrowsThrowsOutOfTheLoopAfterTheFramesBefore) {
  // Read on the loop's own reader thread with workers, on the calling thread without: the same.
  for (const unsigned threads : {0u, 2u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " workers");
    std::optional<runtime::Runtime> rt;
    ReadLoopWorkers workers;
    if (threads) {
      rt.emplace(threads);
      workers = {pool_of(*rt), 3};
    }
    const composer::Compositor compositor(small_canvas());
    VideoDirector director(compositor, direction(RenderClickStyle::Ripple, clicks(), track(1600)));
    ListSource source(pictures(kFrames), std::nullopt, 9);
    KeepingSink sink;
    try {
      (void)run_read_loop(source, director, compositor, sink, {}, workers);
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the decoder broke");
    }
    EXPECT_EQ(source.reads, 10u);
    EXPECT_LE(sink.frames.size(), 9u);
  }
}

// A decoding source in small: its pictures are made only when asked, later and on any thread
// (counted), and the one at `fail_at` cannot be made.
class LaterSource final : public source::FrameSource {
 public:
  LaterSource(std::vector<base::RgbaFrame> frames, std::uint32_t fps, std::optional<std::size_t> fail_at)
      : frames_(std::move(frames)), fps_(fps), fail_at_(fail_at) {}
  source::FrameSize frame_size() const override { return {kW, kH}; }
  std::optional<std::uint32_t> frame_rate() const override { return fps_; }
  std::optional<std::uint64_t> frame_count() const override { return frames_.size(); }
  source::FrameRead read_next(base::RgbaFrame&) override { return source::FrameRead::failure("not read so"); }
  source::FrameRead peek_next() override {
    current_ = next_;
    if (next_ >= frames_.size()) return source::FrameRead::end();
    return source::FrameRead::frame(source::frame_time_ms(next_++, fps_));
  }
  source::FrameRead take_current(base::RgbaFrame& frame) override {
    frame = frames_[current_ - 1];
    return source::FrameRead::frame(source::frame_time_ms(current_ - 1, fps_));
  }
  source::FrameRead take_current_later(base::RgbaFrame&, std::unique_ptr<source::PendingPicture>& later) override {
    later = std::make_unique<Pending>(*this, current_ - 1);
    return source::FrameRead::frame(source::frame_time_ms(current_ - 1, fps_));
  }
  std::atomic<std::size_t> made{0};

 private:
  struct Pending final : source::PendingPicture {
    Pending(LaterSource& s, std::size_t i) : source(s), index(i) {}
    std::optional<std::string> make(base::RgbaFrame& frame) override {
      ++source.made;
      if (source.fail_at_ && index == *source.fail_at_) return "the picture could not be converted";
      frame = source.frames_[index];
      return std::nullopt;
    }
    LaterSource& source;
    std::size_t index;
  };
  std::vector<base::RgbaFrame> frames_;
  std::uint32_t fps_;
  std::optional<std::size_t> fail_at_;
  std::size_t current_ = 0, next_ = 0;
};

// Pictures left to the jobs to make: each made once however many frames show it (an input at
// half the output rate shows each twice), the frames those of one thread taking them at once,
// and a picture that cannot be made ends the render with a read failure's words after the
// frames before it.
TEST(ReadLoop, PicturesMadeInTheJobsAreMadeOnceAndGiveTheFramesOfOneThread) {
  constexpr std::size_t kPictures = 24;
  const auto run = [&](const ReadLoopWorkers& workers, std::optional<std::size_t> fail_at, std::size_t* made) {
    const composer::Compositor compositor(small_canvas());
    VideoDirector director(compositor, direction(RenderClickStyle::Ripple, clicks(), track(1600)));
    auto later = std::make_unique<LaterSource>(pictures(kPictures), kFps / 2, fail_at);
    LaterSource& input = *later;
    source::RetimedSource source(std::move(later), kFps);
    KeepingSink sink;
    ReadLoopHooks hooks;
    hooks.read_failed = [](const std::string& reason) {
      return base::unexpected("Failed to read input in.mp4: " + reason, base::ErrorKind::Io);
    };
    const auto done = run_read_loop(source, director, compositor, sink, hooks, workers);
    *made = input.made;
    return std::make_pair(done, std::move(sink.frames));
  };
  std::size_t made = 0;
  const auto [one_done, one] = run({}, std::nullopt, &made);
  ASSERT_TRUE(one_done.has_value()) << one_done.error();
  ASSERT_EQ(one.size(), 2 * kPictures - 1);
  EXPECT_EQ(made, 0u);  // one thread takes the pictures at once
  for (const unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " workers");
    runtime::Runtime rt(threads);
    const auto [done, frames] = run({pool_of(rt), threads + 1}, std::nullopt, &made);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(made, kPictures);
    ASSERT_EQ(frames.size(), one.size());
    for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(frames[i].pixels == one[i].pixels) << "frame " << i;

    const auto [failed, before] = run({pool_of(rt), threads + 1}, 9, &made);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Failed to read input in.mp4: the picture could not be converted");
    EXPECT_EQ(failed.error_kind(), base::ErrorKind::Io);
    // Picture 9 is first shown by frame 18: the frames before it went out.
    ASSERT_EQ(before.size(), 18u);
    for (std::size_t i = 0; i < before.size(); ++i) ASSERT_TRUE(before[i].pixels == one[i].pixels) << "frame " << i;
  }
}

void expect_same(const FramePlan& a, const FramePlan& b, std::uint64_t t) {
  SCOPED_TRACE("at " + std::to_string(t) + " ms");
  EXPECT_EQ(a.camera.focus_x, b.camera.focus_x);
  EXPECT_EQ(a.camera.focus_y, b.camera.focus_y);
  EXPECT_EQ(a.camera.zoom, b.camera.zoom);
  ASSERT_EQ(a.halo.has_value(), b.halo.has_value());
  if (a.halo) {
    EXPECT_EQ(a.halo->center_x, b.halo->center_x);
    EXPECT_EQ(a.halo->center_y, b.halo->center_y);
    EXPECT_EQ(a.halo->radius, b.halo->radius);
  }
  ASSERT_EQ(a.ripples.size(), b.ripples.size());
  for (std::size_t i = 0; i < a.ripples.size(); ++i) {
    EXPECT_EQ(a.ripples[i].center_x, b.ripples[i].center_x);
    EXPECT_EQ(a.ripples[i].center_y, b.ripples[i].center_y);
    EXPECT_EQ(a.ripples[i].radius, b.ripples[i].radius);
    EXPECT_EQ(a.ripples[i].opacity, b.ripples[i].opacity);
  }
  ASSERT_EQ(a.cursor.has_value(), b.cursor.has_value());
  if (a.cursor) {
    EXPECT_EQ(a.cursor->x, b.cursor->x);
    EXPECT_EQ(a.cursor->y, b.cursor->y);
    EXPECT_EQ(a.cursor->scale, b.cursor->scale);
    EXPECT_EQ(a.cursor->opacity, b.cursor->opacity);
    EXPECT_EQ(a.cursor->clip, b.cursor->clip);
    ASSERT_TRUE(a.cursor->shape && b.cursor->shape);
    EXPECT_TRUE(a.cursor->shape->image.pixels == b.cursor->shape->image.pixels);
  }
}

TEST(VideoDirector, PlannedFromFeedsAsTheyArriveItEqualsThePlanFromTheWholeLists) {
  // Clicks where the camera's plan changes its mind late: one near the end of a hold (a pan, not
  // a zoom-out) and one just after the zoom-out began.
  const std::vector<source::ClickPoint> all = {
      {200, 20, 15}, {1350, 70, 40}, {2500, 30, 50}, {4200, 80, 10}, {4260, 60, 20}};
  const std::uint64_t end_ms = 6000;
  const source::CursorTrack whole = track(end_ms - 500);
  const motion::CameraPathConfig camera;
  const auto ahead = overlay::CursorPath::look_ahead(look(), 1000.0 / kFps);
  const std::uint64_t bound = std::max({2 * camera.move_ms + 1, ahead.clicks_ms, ahead.track_ms});
  for (const RenderClickStyle style : {RenderClickStyle::Ripple, RenderClickStyle::Ring}) {
    SCOPED_TRACE(style == RenderClickStyle::Ripple ? "ripples" : "ring");
    std::uint64_t asked = 0;
    const ClickFeed click_feed = [&](std::uint64_t at_least) {
      asked = std::max(asked, at_least);
      ArrivingClicks a;
      for (const auto& c : all)
        if (c.timestamp_ms <= at_least) a.clicks.push_back(c);
      a.known_ms = at_least;
      a.complete = at_least >= end_ms;
      return a;
    };
    const CursorFeed cursor_feed = [&](std::uint64_t at_least, std::size_t shapes_held,
                                       std::size_t samples_held) {
      asked = std::max(asked, at_least);
      ArrivingCursor a;
      std::size_t shapes_needed = shapes_held;
      for (std::size_t i = samples_held; i < whole.samples.size() && whole.samples[i].t_ms <= at_least; ++i) {
        a.more.samples.push_back(whole.samples[i]);
        shapes_needed = std::max<std::size_t>(shapes_needed, whole.samples[i].shape + 1);
      }
      for (std::size_t i = shapes_held; i < shapes_needed; ++i) a.more.shapes.push_back(whole.shapes[i]);
      a.known_ms = at_least;
      a.complete = at_least >= end_ms;
      return a;
    };
    const composer::Compositor compositor(small_canvas());
    VideoDirector planned_whole(compositor, direction(style, all, whole));
    VideoDirector planned_live(compositor, direction(style, {}, source::CursorTrack{}),
                               DirectorFeeds{&click_feed, &cursor_feed});
    std::size_t with_cursor = 0, marked = 0;
    for (std::size_t i = 0;; ++i) {
      const std::uint64_t t = source::frame_time_ms(i, kFps);
      if (t > end_ms) break;
      const FramePlan live = planned_live.plan(i, t).value();
      // Nothing is asked for further ahead than the camera and the pointer look.
      EXPECT_LE(asked, t + bound) << "at " << t;
      expect_same(planned_whole.plan(i, t).value(), live, t);
      with_cursor += live.cursor.has_value();
      marked += live.halo || !live.ripples.empty();
    }
    EXPECT_GT(with_cursor, 50u);
    EXPECT_GT(marked, 10u);
    EXPECT_EQ(planned_live.clicks().size(), all.size());
  }
}

}  // namespace
}  // namespace velmora::studio
