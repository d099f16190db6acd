// The live frame source's schedule, with a screen grabber the test controls.
#include "source/screen_source.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::source {
namespace {

using namespace std::chrono_literals;

// A grabber that takes `delay` per grab and paints a counter into the frame.
class SlowCapture : public ScreenGrabber {
 public:
  explicit SlowCapture(std::chrono::milliseconds delay) : delay_(delay) {}
  FrameSize frame_size() const override { return {4, 2}; }
  base::Status grab(base::RgbaFrame& frame) override {
    std::this_thread::sleep_for(delay_);
    if (frame.width != 4) frame = base::RgbaFrame(4, 2);
    frame.pixels[0] = static_cast<std::uint8_t>(++grabs);
    return fail ? base::unexpected("grab failed") : base::Status{};
  }
  int grabs = 0;
  bool fail = false;

 private:
  std::chrono::milliseconds delay_;
};

std::vector<std::uint64_t> read_all(LiveFrameSource& source) {
  base::RgbaFrame frame;
  std::vector<std::uint64_t> times;
  for (int guard = 0; guard < 1000; ++guard) {
    const auto read = source.read_next(frame);
    EXPECT_FALSE(read.failed()) << read.error();
    if (!read.has_frame()) break;
    times.push_back(read.timestamp_ms());
  }
  return times;
}

TEST(LiveFrameSource, RateMustBeOneToSixty) {
  SlowCapture capture(0ms);
  for (std::uint32_t fps : {0u, 61u, 1000u}) {
    auto source = LiveFrameSource::create(capture, fps, 1000ms, MonotonicClock::now());
    ASSERT_FALSE(source.has_value()) << fps;
    EXPECT_NE(source.error().find("between 1 and 60"), std::string::npos) << source.error();
  }
  for (std::uint32_t fps : {1u, 60u}) EXPECT_TRUE(LiveFrameSource::create(capture, fps, 1000ms, MonotonicClock::now()).has_value());
  EXPECT_FALSE(LiveFrameSource::create(capture, 10, 0ms, MonotonicClock::now()).has_value());
}

TEST(LiveFrameSource, LateGrabsSkipSlotsInsteadOfDrifting) {
  // 250 ms grabs at 10 fps for one second: ten slots, of which only every second or third can
  // be grabbed. A source that waited for every slot in turn would run on for 2.5 s.
  SlowCapture capture(250ms);
  const auto start = MonotonicClock::now();
  auto source = LiveFrameSource::create(capture, 10, 1000ms, start);
  ASSERT_TRUE(source.has_value());
  const auto times = read_all(*source.value());
  const auto took = MonotonicClock::now() - start;
  EXPECT_EQ(times.size() + source.value()->dropped_frames(), 10u);
  EXPECT_GE(times.size(), 3u);
  EXPECT_LE(times.size(), 5u);
  EXPECT_LT(times.back(), 1000u);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(capture.grabs, static_cast<int>(times.size()));
}

TEST(LiveFrameSource, StopFromAnotherThreadEndsAWaitingRead) {
  SlowCapture capture(0ms);
  const auto start = MonotonicClock::now();
  // One frame per second with no length: only stop() ends it.
  auto source = LiveFrameSource::create(capture, 1, std::nullopt, start);
  ASSERT_TRUE(source.has_value());
  auto& live = *source.value();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    live.stop();
  });
  const auto times = read_all(live);
  const auto took = MonotonicClock::now() - start;
  stopper.join();
  // The first slot is at once; the read waiting for the second is woken by stop(). A frame is stamped
  // with the time of its grab, a millisecond or more after the start on a loaded machine, but before
  // the stop.
  ASSERT_EQ(times.size(), 1u);
  EXPECT_LT(times[0], 300u);
  EXPECT_LT(took, 900ms);
  EXPECT_TRUE(live.stopped());
  base::RgbaFrame frame;
  EXPECT_TRUE(live.read_next(frame).at_end());
}

TEST(LiveFrameSource, AGrabFailureIsReported) {
  SlowCapture capture(0ms);
  capture.fail = true;
  auto source = LiveFrameSource::create(capture, 30, 1000ms, MonotonicClock::now());
  ASSERT_TRUE(source.has_value());
  base::RgbaFrame frame;
  const auto read = source.value()->read_next(frame);
  ASSERT_TRUE(read.failed());
  EXPECT_EQ(read.error(), "grab failed");
}

}  // namespace
}  // namespace velmora::source
