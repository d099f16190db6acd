#include "source/retimed_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace velmora::source {
namespace {

// Frames stamped with the given times; frame i is 1x1 with red = i. It fails instead of
// giving frame `fail_at`, and counts its reads so that a test can see how far ahead the
// reader went.
class ListSource final : public FrameSource {
 public:
  ListSource(std::vector<std::uint64_t> times, int fail_at, int* reads)
      : times_(std::move(times)), fail_at_(fail_at), reads_(reads) {}
  FrameSize frame_size() const override { return {1, 1}; }
  std::optional<std::uint32_t> frame_rate() const override { return std::nullopt; }
  std::optional<std::uint64_t> frame_count() const override { return times_.size(); }
  FrameRead read_next(base::RgbaFrame& frame) override {
    ++*reads_;
    if (static_cast<int>(next_) == fail_at_) return FrameRead::failure("broken frame");
    if (next_ >= times_.size()) return FrameRead::end();
    frame = base::RgbaFrame(1, 1);
    frame.pixels = {static_cast<std::uint8_t>(next_), 0, 0, 255};
    return FrameRead::frame(times_[next_++]);
  }

 private:
  std::vector<std::uint64_t> times_;
  int fail_at_;
  int* reads_;
  std::size_t next_ = 0;
};

struct Case {
  const char* what;
  std::vector<std::uint64_t> input_times;
  std::uint32_t fps;
  std::vector<int> shown;  // input index of each output frame
};

TEST(RetimedSource, ShowsTheInputFrameOnScreenAtEachOutputTime) {
  const Case cases[] = {
      {"same rate", {0, 100, 200, 300}, 10, {0, 1, 2, 3}},
      {"half rate drops every other frame", {0, 100, 200, 300, 400}, 5, {0, 2, 4}},
      {"double rate repeats", {0, 100, 200}, 20, {0, 0, 1, 1, 2}},
      // 1000 / 30 truncates to 33, 66, 100: inputs stamped at 33 and 67 (rounded) are
      // still on screen then.
      {"millisecond rounding", {0, 33, 67, 100}, 30, {0, 1, 2, 3}},
      {"one ms late is still shown, two are not", {0, 34, 68}, 30, {0, 1, 1}},
      {"uneven gaps", {0, 10, 20, 250, 260, 300}, 10, {0, 2, 2, 5}},
      {"a single frame", {0}, 30, {0}},
      {"first frame stamped late fills from 0", {50, 100}, 20, {0, 0, 1}},
      {"repeated time takes the later frame", {0, 100, 100, 200}, 10, {0, 2, 3}},
      {"empty input", {}, 30, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int reads = 0;
    RetimedSource source(std::make_unique<ListSource>(c.input_times, -1, &reads), c.fps);
    EXPECT_EQ(source.frame_rate(), c.fps);
    EXPECT_EQ(source.frame_size().width, 1u);
    std::vector<int> shown;
    base::RgbaFrame frame;
    for (std::uint64_t k = 0;; ++k) {
      const FrameRead r = source.read_next(frame);
      ASSERT_FALSE(r.failed()) << r.error();
      if (r.at_end()) break;
      ASSERT_LT(k, 1000u);
      const std::uint64_t t = k * 1000 / c.fps;
      EXPECT_EQ(r.timestamp_ms(), t);
      shown.push_back(frame.pixels[0]);
      // It has read no further than the first input frame after t.
      std::size_t needed = 1;
      while (needed < c.input_times.size() && c.input_times[needed] <= t + kRetimeSlackMs) ++needed;
      EXPECT_LE(reads, static_cast<int>(needed) + 1) << "output " << k;
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(source.read_next(frame).at_end());
  }
}

TEST(RetimedSource, PassesOnAnInputFailureAndKeepsIt) {
  int reads = 0;
  RetimedSource source(std::make_unique<ListSource>(std::vector<std::uint64_t>{0, 100, 200, 300}, 2, &reads), 10);
  base::RgbaFrame frame;
  EXPECT_TRUE(source.read_next(frame).has_frame());
  const FrameRead second = source.read_next(frame);
  ASSERT_TRUE(second.failed());
  EXPECT_EQ(second.error(), "broken frame");
  const FrameRead again = source.read_next(frame);
  ASSERT_TRUE(again.failed());
  EXPECT_EQ(again.error(), "broken frame");

  int first_reads = 0;
  RetimedSource at_first(std::make_unique<ListSource>(std::vector<std::uint64_t>{0}, 0, &first_reads), 10);
  EXPECT_TRUE(at_first.read_next(frame).failed());
}

// Frames i of a constant-rate clip stamped as a millisecond container rounds them, each 2x1
// with its index in every byte; it counts the frames whose pixels were made. It gives them
// by the two-step read, or only by read_next() as the sources without one do.
class ClipSource final : public FrameSource {
 public:
  ClipSource(std::size_t frames, std::uint32_t fps, bool two_step, int* made)
      : frames_(frames), fps_(fps), two_step_(two_step), made_(made) {}
  FrameSize frame_size() const override { return {2, 1}; }
  std::optional<std::uint32_t> frame_rate() const override { return fps_; }
  std::optional<std::uint64_t> frame_count() const override { return frames_; }
  FrameRead read_next(base::RgbaFrame& frame) override {
    if (next_ >= frames_) return FrameRead::end();
    paint(next_, frame);
    return FrameRead::frame(time(next_++));
  }
  FrameRead peek_next() override {
    if (!two_step_) return FrameSource::peek_next();
    current_ = next_;
    if (next_ >= frames_) return FrameRead::end();
    return FrameRead::frame(time(next_++));
  }
  FrameRead take_current(base::RgbaFrame& frame) override {
    if (!two_step_) return FrameSource::take_current(frame);
    if (current_ == 0) return FrameRead::failure("no frame to take");
    paint(current_ - 1, frame);
    return FrameRead::frame(time(current_ - 1));
  }

 private:
  std::uint64_t time(std::size_t i) const { return (i * 1000 + fps_ / 2) / fps_; }
  void paint(std::size_t i, base::RgbaFrame& frame) {
    ++*made_;
    frame = base::RgbaFrame(2, 1);
    std::fill(frame.pixels.begin(), frame.pixels.end(), static_cast<std::uint8_t>(i));
  }
  std::size_t frames_;
  std::uint32_t fps_;
  bool two_step_;
  int* made_;
  std::size_t next_ = 0;
  std::size_t current_ = 0;  // one past the frame peek_next() made current
};

TEST(RetimedSource, MakesThePixelsOfTheShownInputFramesOnly) {
  struct Output {
    std::vector<std::uint64_t> times;
    std::vector<std::vector<std::uint8_t>> pixels;
  };
  const auto retime = [](std::uint32_t fps, bool two_step, int* made) {
    RetimedSource source(std::make_unique<ClipSource>(60, 30, two_step, made), fps);
    Output out;
    base::RgbaFrame frame;
    for (;;) {
      const FrameRead r = source.read_next(frame);
      EXPECT_FALSE(r.failed()) << r.error();
      if (!r.has_frame() || out.times.size() > 1000) break;
      out.times.push_back(r.timestamp_ms());
      out.pixels.push_back(frame.pixels);
    }
    return out;
  };
  struct Rate {
    std::uint32_t fps;
    int made;  // input frames shown
  };
  // Two seconds at 30 fps: every other frame at 15, a third at 10, each once at 30 and 60.
  for (const Rate rate : {Rate{15, 30}, Rate{10, 20}, Rate{30, 60}, Rate{60, 60}}) {
    SCOPED_TRACE(rate.fps);
    int made_by_reads = 0, made_by_peeks = 0;
    const Output by_reads = retime(rate.fps, false, &made_by_reads);
    const Output by_peeks = retime(rate.fps, true, &made_by_peeks);
    EXPECT_EQ(made_by_reads, 60);
    EXPECT_EQ(made_by_peeks, rate.made);
    EXPECT_EQ(by_peeks.times, by_reads.times);
    EXPECT_EQ(by_peeks.pixels, by_reads.pixels);
    // The frame shown at t is the last one stamped by then (with the slack for rounding).
    ASSERT_FALSE(by_peeks.times.empty());
    for (std::size_t k = 0; k < by_peeks.times.size(); ++k) {
      const std::uint64_t t = by_peeks.times[k];
      std::size_t shown = 0;
      while (shown + 1 < 60 && ((shown + 1) * 1000 + 15) / 30 <= t + kRetimeSlackMs) ++shown;
      EXPECT_EQ(by_peeks.pixels[k], std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(shown)))
          << "output " << k;
    }
  }
}

TEST(RetimedSource, FollowsATimelineAndMakesNoPixelsOfTheFramesItSkips) {
  // Two seconds at 30 fps kept to 1.5 s, less 0.2..1 s, with 1..1.2 s at twice the speed:
  // output [0,0.2) shows 0..0.2 s, [0.2,0.3) 1..1.2 s, [0.3,0.6) 1.2..1.5 s.
  TimelineEdits edits;
  edits.trim = parse_range_text("..1.5").value();
  edits.cuts.push_back(parse_range_text("0.2..1").value());
  edits.speeds.push_back(parse_speed_text("1..1.2=2").value());
  auto timeline = Timeline::resolve(edits, 2000);
  ASSERT_TRUE(timeline.has_value()) << timeline.error();
  for (const bool two_step : {false, true}) {
    SCOPED_TRACE(two_step);
    int made = 0;
    RetimedSource source(std::make_unique<ClipSource>(60, 30, two_step, &made), 10, timeline.value());
    std::vector<std::uint64_t> times;
    std::vector<int> shown;
    base::RgbaFrame frame;
    for (;;) {
      const FrameRead r = source.read_next(frame);
      ASSERT_FALSE(r.failed()) << r.error();
      if (r.at_end() || times.size() > 100) break;
      times.push_back(r.timestamp_ms());
      shown.push_back(frame.pixels[0]);
    }
    EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 100, 200, 300, 400, 500}));
    // Frame i is stamped round(i * 1000 / 30).
    EXPECT_EQ(shown, (std::vector<int>{0, 3, 30, 36, 39, 42}));
    // Read no further than the frame after the last one shown (frames 0..43); of those only
    // the shown ones are made by a two-step source.
    EXPECT_EQ(made, two_step ? 6 : 44);
  }
}

TEST(FrameSource, TwoStepReadOverReadNextTakesTheFrameBeforeTheOnePeeked) {
  int reads = 0;
  ListSource source({0, 100, 200}, -1, &reads);
  base::RgbaFrame frame;
  EXPECT_TRUE(source.take_current(frame).failed());
  EXPECT_EQ(source.peek_next().timestamp_ms(), 0u);
  EXPECT_TRUE(source.take_current(frame).failed());  // frame 0 is read ahead, not current yet
  EXPECT_EQ(source.peek_next().timestamp_ms(), 100u);
  const FrameRead first = source.take_current(frame);
  ASSERT_TRUE(first.has_frame());
  EXPECT_EQ(first.timestamp_ms(), 0u);
  EXPECT_EQ(frame.pixels[0], 0);
  EXPECT_TRUE(source.take_current(frame).failed());  // once only
  EXPECT_EQ(source.peek_next().timestamp_ms(), 200u);  // frame 1 dropped untaken
  EXPECT_TRUE(source.peek_next().at_end());
  const FrameRead last = source.take_current(frame);
  ASSERT_TRUE(last.has_frame());
  EXPECT_EQ(last.timestamp_ms(), 200u);
  EXPECT_EQ(frame.pixels[0], 2);
  EXPECT_TRUE(source.peek_next().at_end());
  EXPECT_TRUE(source.take_current(frame).failed());
}

}  // namespace
}  // namespace velmora::source
