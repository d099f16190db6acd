#include "media/frame_clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace velmora::media {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(FrameClock, PlacesEveryTimestampAFileMayHoldAfterThePreviousFrame) {
  const FfmpegApi* ff = ffmpeg();
  ASSERT_NE(ff, nullptr) << ffmpeg_load_error();
  struct Case {
    const char* what;
    AVRational time_base;
    std::vector<std::int64_t> pts;
    std::vector<std::uint64_t> ms;
  };
  const Case cases[] = {
      {"steady 25 fps from a late start", {1, 1000}, {5000, 5040, 5080}, {0, 40, 80}},
      {"repeat and small step back", {1, 90000}, {0, 3600, 3600, 3000}, {0, 40, 41, 42}},
      {"timestamps that start over", {1, 1000}, {0, 40, 80, 0, 40}, {0, 40, 80, 120, 160}},
      {"no time", {1, 1000}, {0, AV_NOPTS_VALUE, 80}, {0, 40, 80}},
      // Distances that do not fit in 64 bits: such a frame has no time.
      {"from the lowest to the highest", {1, 1000}, {kMin + 5, kMax, kMin + 45}, {0, 40, 40 + 1}},
      {"from the highest to the lowest", {1, 1000}, {kMax - 1, kMin}, {0, 40}},
      // The distance fits but not its milliseconds.
      {"too far in seconds", {1000, 1}, {0, kMax / 2}, {0, 40}},
  };
  for (const Case& c : cases) {
    FrameClock clock(ff, c.time_base, 40);
    std::vector<std::uint64_t> got;
    for (std::int64_t pts : c.pts) got.push_back(clock.next(pts));
    EXPECT_EQ(got, c.ms) << c.what;
  }
}

}  // namespace
}  // namespace velmora::media
