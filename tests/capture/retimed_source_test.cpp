#include "capture/retimed_source.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::capture {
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

}  // namespace
}  // namespace velmora::capture
