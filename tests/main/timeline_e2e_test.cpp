// `velmora render` with timeline edits through the real binary: the clicks follow the frames
// through a cut, a speed range and a click offset, and the zoom comes where they land.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "encode/image_writer.hpp"
#include "media/png_folder_source.hpp"
#include "support/process.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using base::RgbaFrame;

// Black 640x360 with a white 40x40 square centred on (400, 200).
RgbaFrame square_picture() {
  RgbaFrame f(640, 360);
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      std::uint8_t* p = f.at(x, y);
      const bool white = x >= 380 && x < 420 && y >= 180 && y < 220;
      p[0] = p[1] = p[2] = white ? 255 : 0;
      p[3] = 255;
    }
  return f;
}

// The width of the bright part of a frame: the square (and the halo over it).
int bright_width(const RgbaFrame& f) {
  int low = static_cast<int>(f.width), high = -1;
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::uint8_t* p = f.at(x, y);
      if (std::min({p[0], p[1], p[2]}) > 150) {
        low = std::min(low, static_cast<int>(x));
        high = std::max(high, static_cast<int>(x));
      }
    }
  return high - low + 1;
}

TEST(TimelineE2e, ClicksAreRetimedWithTheFramesAndTheZoomFollows) {
  const std::string dir = testing::make_temp_dir();
  fs::create_directories(dir + "/square");
  const RgbaFrame picture = square_picture();
  // 4 s at 15 fps.
  for (int i = 0; i < 60; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/s%02d.png", i);
    ASSERT_TRUE(encode::save_image(picture, dir + "/square" + name).has_value());
  }
  // Clicks 100 ms late: 1550 is really at 1450, inside the cut, and dropped (unshifted it would
  // zoom from 550 ms on); 1000 (900) is inside the cut too; 2500 (2400) lies in the 2x part
  // from 2 s, which starts at output 1 s, so it lands at 1.2 s.
  testing::RunOptions options;
  options.working_dir = dir;
  options.timeout = std::chrono::seconds(120);
  const auto r = testing::run_velmora({"render", dir + "/square", "-o", "out/", "--fps", "15", "--cut", "0.5..1.5",
                                       "--speed", "2..3=2", "--click-offset", "-100", "--click", "1000,400,200",
                                       "--click", "1550,400,200", "--click", "2500,400,200", "--click-style", "none"},
                                      options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<RgbaFrame> frames;
  auto source = media::PngFolderSource::open(dir + "/out", 15);
  ASSERT_TRUE(source.has_value()) << source.error();
  for (;;) {
    RgbaFrame f;
    const auto read = source.value()->read_next(f);
    ASSERT_FALSE(read.failed()) << read.error();
    if (!read.has_frame()) break;
    frames.push_back(std::move(f));
  }
  // 0.5 + 0.5 + 0.5 s, then the last second up to the last frame at 3.933 s: 37 frames.
  ASSERT_EQ(frames.size(), 37u);
  const int plain = bright_width(frames[0]);
  ASSERT_GT(plain, 30);
  // The camera starts moving 450 ms before a click, so that the zoom has arrived when it
  // happens. Frame 11 (0.733 s) comes before any move towards the kept click at 1.2 s: no zoom
  // at all (the dropped click at 550 ms would have zoomed it).
  EXPECT_EQ(bright_width(frames[11]), plain);
  // Frame 18 (1.2 s) is the click itself, fully zoomed; frame 25 (1.666 s) still holds.
  EXPECT_NEAR(static_cast<double>(bright_width(frames[18])) / plain, 1.85, 0.06);
  EXPECT_NEAR(static_cast<double>(bright_width(frames[25])) / plain, 1.85, 0.06);
  // Frame 14 (0.933 s): on its way in, the click still ahead.
  EXPECT_GT(bright_width(frames[14]), plain);
  EXPECT_LT(bright_width(frames[14]), bright_width(frames[18]));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora
