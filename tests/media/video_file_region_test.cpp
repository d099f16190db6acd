#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/media_inputs.hpp"
#include "media/video_file_source.hpp"
#include "support/process.hpp"

namespace velmora::media {
namespace {

using base::RgbaFrame;
using capture::FrameRead;
using Region = VideoFileSource::Region;

// Converting only the part a zoomed camera needs gives, inside that part, the bytes of a whole
// conversion, for regions that start on odd pixels, touch or pass the picture's edges, or have
// no size, also when the region changes from frame to frame; and it does leave the far side of
// the picture alone.
TEST(VideoFileRegion, PixelsInsideTheRegionEqualAWholeConversion) {
  const std::string dir = testing::make_temp_dir();
  struct Clip {
    const char* name;
    std::string args;
  };
  // Noise over a test pattern: every pixel's chroma differs from its neighbours', so a part
  // cut off the chroma grid or an edge of the conversion shows.
  const std::string input = "-f lavfi -i testsrc2=s=642x362:r=10:d=1 -vf noise=alls=60:allf=t+u";
  const Clip clips[] = {
      {"yuv420.mp4", input + " -c:v libx264 -pix_fmt yuv420p"},
      {"yuv444.mkv", input + " -c:v libx264 -pix_fmt yuv444p"},
      {"nv12.mkv", input + " -c:v rawvideo -pix_fmt nv12"},
      {"bgra.nut", input + " -c:v rawvideo -pix_fmt bgra"},
  };
  const Region regions[] = {
      {100, 70, 200, 120},  // inside
      {101, 71, 199, 121},  // odd start and size
      {0, 0, 64, 64},       // the top left corner
      {500, 300, 142, 62},  // the bottom right corner, off the 64-pixel grid
      {600, 340, 500, 500}, // past the edges
      {320, 180, 0, 0},     // no size
      {0, 0, 642, 362},     // the whole picture
  };
  constexpr std::uint8_t kUntouched = 7;
  for (const Clip& clip : clips) {
    SCOPED_TRACE(clip.name);
    const std::string path = dir + "/" + clip.name;
    ASSERT_TRUE(testing::run_ffmpeg(clip.args + " " + path));

    auto whole = VideoFileSource::open(path);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    std::vector<RgbaFrame> frames;
    RgbaFrame frame;
    for (FrameRead r = whole.value()->read_next(frame); r.has_frame(); r = whole.value()->read_next(frame))
      frames.push_back(frame);
    ASSERT_GE(frames.size(), std::size(regions));

    auto parts = VideoFileSource::open(path);
    ASSERT_TRUE(parts.has_value()) << parts.error();
    bool left_alone = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Region& r = regions[i % std::size(regions)];
      SCOPED_TRACE(::testing::Message() << "frame " << i << ", region " << r.x << "," << r.y << " " << r.width << "x"
                                      << r.height);
      parts.value()->set_needed_region(r);
      RgbaFrame got;
      got.width = frames[i].width;
      got.height = frames[i].height;
      got.pixels.assign(frames[i].pixels.size(), kUntouched);
      const FrameRead read = parts.value()->read_next(got);
      ASSERT_TRUE(read.has_frame()) << (read.failed() ? read.error() : "end");
      ASSERT_EQ(got.width, frames[i].width);
      ASSERT_EQ(got.height, frames[i].height);
      const std::uint32_t x1 = std::min(r.x + r.width, got.width), y1 = std::min(r.y + r.height, got.height);
      for (std::uint32_t y = r.y; y < y1; ++y)
        for (std::uint32_t x = r.x; x < x1; ++x)
          for (int c = 0; c < 4; ++c)
            ASSERT_EQ(got.at(x, y)[c], frames[i].at(x, y)[c]) << "at " << x << "," << y << " channel " << c;
      // The first region lies well inside the top left: the bottom right corner is not converted.
      if (i % std::size(regions) == 0 && got.at(got.width - 1, got.height - 1)[1] == kUntouched &&
          got.at(got.width - 1, got.height - 1)[3] == kUntouched)
        left_alone = true;
    }
    EXPECT_TRUE(left_alone);

    // Without a region again, whole pictures.
    auto again = VideoFileSource::open(path);
    ASSERT_TRUE(again.has_value()) << again.error();
    again.value()->set_needed_region(Region{10, 10, 10, 10});
    again.value()->set_needed_region(std::nullopt);
    RgbaFrame got;
    ASSERT_TRUE(again.value()->read_next(got).has_frame());
    EXPECT_EQ(got.pixels, frames[0].pixels);
  }
}

}  // namespace
}  // namespace velmora::media
