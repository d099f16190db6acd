#include "source/recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "source/synthesis.hpp"
#include "support/pixels.hpp"
#include "support/run_awaitable.hpp"

namespace velmora::source {
namespace {

using namespace std::chrono_literals;
using testing::pixel;
using testing::run_awaitable;

// A clock the test moves by hand.
struct FakeClock {
  MonotonicClock::time_point now = MonotonicClock::time_point{} + 1000h;
  RecorderState::Clock fn() {
    return [this] { return now; };
  }
};

TEST(FrameCount, FifteenPerSecondBetweenTenAndSixty) {
  struct Case {
    std::uint64_t ms;
    std::uint32_t frames;
  } cases[] = {{0, 10}, {50, 10}, {666, 10}, {734, 11}, {1000, 15}, {3000, 45}, {4000, 60}, {5000, 60}, {UINT64_MAX, 60}};
  for (const auto& c : cases) EXPECT_EQ(frame_count_for(c.ms), c.frames) << c.ms;
}

TEST(Synthesis, ContentLevelsAndRegionBorders) {
  std::vector<int> levels;
  for (std::uint32_t i = 0; i < 10; ++i) levels.push_back(content_level(i, 10));
  EXPECT_EQ(levels, (std::vector<int>{15, 15, 16, 16, 17, 17, 18, 18, 19, 19}));
  EXPECT_EQ(content_level(59, 60), 19);

  const base::RgbaFrame f = synthesize_desktop_frame(17);
  ASSERT_EQ(f.pixels.size(), 3686400u);
  auto px = [&](std::uint32_t x, std::uint32_t y) { return pixel(f, x, y); };
  EXPECT_EQ(px(199, 40), (std::vector<int>{24, 24, 28, 255}));
  EXPECT_EQ(px(200, 40), (std::vector<int>{17, 19, 22, 255}));
  EXPECT_EQ(px(1279, 719), (std::vector<int>{17, 19, 22, 255}));
  EXPECT_EQ(px(0, 719), (std::vector<int>{24, 24, 28, 255}));
  for (std::uint32_t x : {0u, 199u, 200u, 1279u}) EXPECT_EQ(px(x, 39), (std::vector<int>{30, 30, 36, 255})) << x;
}

TEST(Synthesis, SnapshotRegions) {
  const base::RgbaFrame f = synthesize_snapshot_frame();
  auto px = [&](std::uint32_t x, std::uint32_t y) { return pixel(f, x, y); };
  EXPECT_EQ(px(79, 35), (std::vector<int>{239, 68, 68, 255}));
  EXPECT_EQ(px(80, 35), (std::vector<int>{28, 31, 38, 255}));
  EXPECT_EQ(px(219, 36), (std::vector<int>{22, 27, 34, 255}));
  EXPECT_EQ(px(220, 36), (std::vector<int>{13, 17, 23, 255}));
  EXPECT_EQ(px(0, 36), (std::vector<int>{22, 27, 34, 255}));
}

TEST(SyntheticDesktopSource, ReadsTheSessionFramesInOrderIntoOneBuffer) {
  for (std::uint32_t count : {10u, 45u}) {
    SyntheticDesktopSource source(count, 15);
    EXPECT_EQ(source.frame_count(), std::optional<std::uint64_t>(count));
    EXPECT_EQ(source.frame_rate(), std::optional<std::uint32_t>(15));
    EXPECT_EQ(source.frame_size().width, 1280u);
    EXPECT_EQ(source.frame_size().height, 720u);
    const auto expected = synthesize_frames(count);
    base::RgbaFrame frame;
    const std::uint8_t* buffer = nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
      const FrameRead read = source.read_next(frame);
      ASSERT_TRUE(read.has_frame()) << i;
      EXPECT_EQ(read.timestamp_ms(), frame_time_ms(i, 15)) << i;
      EXPECT_EQ(frame.width, 1280u);
      EXPECT_EQ(frame.height, 720u);
      EXPECT_EQ(frame.pixels, expected[i].pixels) << count << " frame " << i;
      if (i == 0) buffer = frame.pixels.data();
      EXPECT_EQ(frame.pixels.data(), buffer) << "buffer reallocated at frame " << i;
    }
    for (int extra = 0; extra < 2; ++extra) {
      const FrameRead read = source.read_next(frame);
      EXPECT_TRUE(read.at_end());
      EXPECT_FALSE(read.has_frame());
      EXPECT_FALSE(read.failed());
    }
  }
}

TEST(SyntheticDesktopSource, RandomAccessLeavesTheReadingPosition) {
  const SyntheticDesktopSource recipe(12, 15);
  SyntheticDesktopSource source = recipe;
  base::RgbaFrame frame;
  ASSERT_TRUE(source.read_next(frame).has_frame());
  // A buffer of another size is resized; one with stale pixels is fully written over.
  base::RgbaFrame small(3, 2);
  source.frame_at(11, small);
  EXPECT_EQ(small.pixels, synthesize_desktop_frame(content_level(11, 12)).pixels);
  std::fill(frame.pixels.begin(), frame.pixels.end(), std::uint8_t{7});
  source.frame_at(5, frame);
  EXPECT_EQ(frame.pixels, synthesize_desktop_frame(content_level(5, 12)).pixels);
  const FrameRead second = source.read_next(frame);
  ASSERT_TRUE(second.has_frame());
  EXPECT_EQ(second.timestamp_ms(), 66u);
  EXPECT_EQ(frame.pixels, synthesize_desktop_frame(content_level(1, 12)).pixels);
}

TEST(RecorderState, StopKeepsTheRecipeAndEachReaderStartsAtTheFirstFrame) {
  FakeClock clock;
  RecorderState rec(clock.fn());
  run_awaitable(rec.start_recording());
  clock.now += 1000ms;
  const auto r = run_awaitable(rec.stop_recording());
  ASSERT_EQ(r.frame_count, 15u);
  const auto expected = synthesize_frames(15);
  for (int reader = 0; reader < 2; ++reader) {
    auto frames = r.open_frames();
    base::RgbaFrame frame;
    std::uint32_t n = 0;
    while (frames.read_next(frame).has_frame()) {
      ASSERT_LT(n, expected.size());
      EXPECT_EQ(frame.pixels, expected[n].pixels) << n;
      ++n;
    }
    EXPECT_EQ(n, 15u);
  }
}

TEST(RecorderState, StopWithoutStartYieldsThreeSecondsOfFrames) {
  FakeClock clock;
  RecorderState rec(clock.fn());
  const auto r = run_awaitable(rec.stop_recording());
  EXPECT_EQ(r.duration_ms, 3000u);
  EXPECT_EQ(r.frame_count, 45u);
  EXPECT_TRUE(r.clicks.empty());
  EXPECT_EQ(r.width, 1280u);
  EXPECT_EQ(r.height, 720u);
  EXPECT_EQ(r.fps, 15u);
}

TEST(RecorderState, SessionLifecycle) {
  FakeClock clock;
  RecorderState rec(clock.fn());
  run_awaitable(rec.register_click(1, 1));  // before any start: dropped
  run_awaitable(rec.start_recording());
  EXPECT_TRUE(rec.is_recording());
  clock.now += 120ms;
  run_awaitable(rec.register_click(10.5f, 20.25f));
  clock.now += 4880ms;
  run_awaitable(rec.register_click(30, 40));
  const auto r = run_awaitable(rec.stop_recording());
  EXPECT_FALSE(rec.is_recording());
  EXPECT_EQ(r.duration_ms, 5000u);
  EXPECT_EQ(r.frame_count, 60u);
  ASSERT_EQ(r.clicks.size(), 2u);
  EXPECT_EQ(r.clicks[0].timestamp_ms, 120u);
  EXPECT_EQ(r.clicks[0].x, 10.5f);
  EXPECT_EQ(r.clicks[0].y, 20.25f);
  EXPECT_EQ(r.clicks[1].timestamp_ms, 5000u);

  // After a stop: clicks leave no trace, and a second stop measures from the old start.
  run_awaitable(rec.register_click(5, 5));
  clock.now += 1000ms;
  const auto again = run_awaitable(rec.stop_recording());
  EXPECT_EQ(again.duration_ms, 6000u);
  EXPECT_TRUE(again.clicks.empty());
}

TEST(RecorderState, RestartDiscardsClicksAndRestartsTheClock) {
  FakeClock clock;
  RecorderState rec(clock.fn());
  run_awaitable(rec.start_recording());
  run_awaitable(rec.register_click(1, 2));
  clock.now += 2000ms;
  run_awaitable(rec.start_recording());
  clock.now += 50ms;
  run_awaitable(rec.register_click(3, 4));
  const auto r = run_awaitable(rec.stop_recording());
  EXPECT_EQ(r.duration_ms, 50u);
  EXPECT_EQ(r.frame_count, 10u);
  ASSERT_EQ(r.clicks.size(), 1u);
  EXPECT_EQ(r.clicks[0].timestamp_ms, 50u);
  EXPECT_EQ(r.clicks[0].x, 3.0f);
}

TEST(RecorderState, ElapsedTimeNeverNegative) {
  const auto t = MonotonicClock::time_point{} + 10h;
  EXPECT_EQ(elapsed_ms(t, t + 1ms), 0u);
  EXPECT_EQ(elapsed_ms(t + 1999999us, t), 1999u);
  EXPECT_EQ(elapsed_ms(t + 3s + 5ms, t), 3005u);
}

}  // namespace
}  // namespace velmora::source
