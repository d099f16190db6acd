#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media/media_inputs.hpp"
#include "media/video_file_source.hpp"
#include "support/process.hpp"

namespace velmora::media {
namespace {

using base::RgbaFrame;
using source::FrameRead;
using Region = VideoFileSource::Region;

struct Clip {
  const char* name;
  std::string args;
};
// Noise over a test pattern: every pixel's chroma differs from its neighbours', so a part
// cut off the chroma grid or an edge of the conversion shows.
std::vector<Clip> noisy_clips() {
  const std::string input = "-f lavfi -i testsrc2=s=642x362:r=10:d=1 -vf noise=alls=60:allf=t+u";
  return {
      {"yuv420.mp4", input + " -c:v libx264 -pix_fmt yuv420p"},
      {"yuv444.mkv", input + " -c:v libx264 -pix_fmt yuv444p"},
      {"nv12.mkv", input + " -c:v rawvideo -pix_fmt nv12"},
      {"bgra.nut", input + " -c:v rawvideo -pix_fmt bgra"},
  };
}

// Converting only the part a zoomed camera needs gives, inside that part, the bytes of a whole
// conversion, for regions that start on odd pixels, touch or pass the picture's edges, or have
// no size, also when the region changes from frame to frame; and it does leave the far side of
// the picture alone.
TEST(VideoFileRegion, PixelsInsideTheRegionEqualAWholeConversion) {
  const std::string dir = testing::make_temp_dir();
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
  for (const Clip& clip : noisy_clips()) {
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

// Pictures whose conversion is handed over (take_current_later) are made later, on other threads,
// several at once and in any order, after the source has read on: each has the bytes take_current
// gives, with the region set when it was taken (not the one set since), for every pixel format.
// One that is never made goes without being converted.
TEST(VideoFileLater, PicturesConvertedLaterOnOtherThreadsEqualThoseTakenAtOnce) {
  const std::string dir = testing::make_temp_dir();
  const Region regions[] = {{100, 70, 200, 120}, {0, 0, 642, 362}, {500, 300, 142, 62}};
  for (const Clip& clip : noisy_clips()) {
    SCOPED_TRACE(clip.name);
    const std::string path = dir + "/" + clip.name;
    ASSERT_TRUE(testing::run_ffmpeg(clip.args + " " + path));
    // Every other frame is taken, the region moving from one to the next.
    const auto take_all = [&](bool later, std::vector<RgbaFrame>& now,
                              std::vector<std::unique_ptr<source::PendingPicture>>& pending) {
      auto opened = VideoFileSource::open(path);
      ASSERT_TRUE(opened.has_value()) << opened.error();
      VideoFileSource& video = *opened.value();
      std::size_t index = 0;
      for (FrameRead r = video.peek_next(); r.has_frame(); r = video.peek_next(), ++index) {
        if (index == 0 || index % 2 == 0) continue;
        video.set_needed_region(regions[index / 2 % std::size(regions)]);
        RgbaFrame frame;
        std::unique_ptr<source::PendingPicture> made_later;
        const FrameRead taken = later ? video.take_current_later(frame, made_later) : video.take_current(frame);
        ASSERT_TRUE(taken.has_frame()) << (taken.failed() ? taken.error() : "end");
        ASSERT_EQ(made_later != nullptr, later);
        // Settings changed after the take do not reach a picture taken before.
        video.set_needed_region(Region{0, 0, 8, 8});
        now.push_back(std::move(frame));
        pending.push_back(std::move(made_later));
      }
      if (later) {
        // Made after the source is done reading, and even after it is gone.
        opened.value().reset();
        std::vector<RgbaFrame> made(pending.size());
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < 3; ++t)
          threads.emplace_back([&, t] {
            for (std::size_t i = pending.size(); i-- > 0;) {
              if (i % 3 == t && i != 0) {
                EXPECT_FALSE(pending[i]->make(made[i]).has_value());
              }
            }
          });
        for (std::thread& t : threads) t.join();
        now = std::move(made);
      }
    };
    std::vector<RgbaFrame> at_once, later;
    std::vector<std::unique_ptr<source::PendingPicture>> none, pending;
    take_all(false, at_once, none);
    take_all(true, later, pending);
    ASSERT_EQ(at_once.size(), later.size());
    ASSERT_GE(at_once.size(), 3u);
    for (std::size_t i = 1; i < at_once.size(); ++i) {
      const Region& r = regions[i % std::size(regions)];
      SCOPED_TRACE(::testing::Message() << "picture " << i);
      ASSERT_EQ(later[i].width, at_once[i].width);
      ASSERT_EQ(later[i].height, at_once[i].height);
      const std::uint32_t x1 = std::min(r.x + r.width, later[i].width), y1 = std::min(r.y + r.height, later[i].height);
      for (std::uint32_t y = r.y; y < y1; ++y)
        for (std::uint32_t x = r.x; x < x1; ++x)
          for (int c = 0; c < 4; ++c)
            ASSERT_EQ(later[i].at(x, y)[c], at_once[i].at(x, y)[c]) << "at " << x << "," << y << " channel " << c;
    }
  }
}

}  // namespace
}  // namespace velmora::media

namespace velmora::media {
namespace {

// A YUV picture converts as the BT.709 matrix says, the chroma between its samples interpolated
// (centred 4:2:0, as the file states): random Y, U and V (colours well out of the RGB cube
// included, where a conversion clips), written as a raw YUV4MPEG file so that every sample is
// known. Each channel is compared with the exact value: the mean error stays near the
// rounding's and no row strays, which a conversion that loses precision on saturated colours
// (as swscale's packed full-chroma output does on some rows) does not meet.
TEST(VideoFileColours, YuvConvertsAsTheMatrixSays) {
  // 720 rows: the matrix is BT.709. A width of no multiple of 16 leaves a tail to every row.
  constexpr int W = 1276, H = 720;
  std::vector<std::uint8_t> yuv(W * H * 3 / 2);
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
  };
  // Luma at random per pixel; chroma in blocks of 4x4 samples, with random jumps between them,
  // so that the interpolation between neighbours matters and saturated edges are many.
  for (int i = 0; i < W * H; ++i) yuv[i] = static_cast<std::uint8_t>(16 + next() % 220);
  std::uint8_t* u = yuv.data() + W * H;
  std::uint8_t* v = u + W * H / 4;
  for (int y = 0; y < H / 2; ++y)
    for (int x = 0; x < W / 2; ++x) {
      if (x % 4 == 0 && y % 4 == 0) {
        u[y * W / 2 + x] = static_cast<std::uint8_t>(16 + next() % 225);
        v[y * W / 2 + x] = static_cast<std::uint8_t>(16 + next() % 225);
      } else {
        const int from = (y / 4 * 4) * W / 2 + x / 4 * 4;
        u[y * W / 2 + x] = u[from];
        v[y * W / 2 + x] = v[from];
      }
    }
  const std::string dir = testing::make_temp_dir();
  const std::string path = dir + "/random.y4m";
  {
    std::ofstream out(path, std::ios::binary);
    out << "YUV4MPEG2 W" << W << " H" << H << " F10:1 Ip A1:1 C420jpeg\nFRAME\n";
    out.write(reinterpret_cast<const char*>(yuv.data()), static_cast<std::streamsize>(yuv.size()));
  }
  auto source = VideoFileSource::open(path);
  ASSERT_TRUE(source.has_value()) << source.error();
  RgbaFrame got;
  ASSERT_TRUE(source.value()->read_next(got).has_frame());
  ASSERT_EQ(got.width, static_cast<std::uint32_t>(W));
  ASSERT_EQ(got.height, static_cast<std::uint32_t>(H));

  const auto chroma = [&](const std::uint8_t* plane, double cx, double cy) {
    const auto at = [&](int x, int y) {
      return static_cast<double>(plane[std::clamp(y, 0, H / 2 - 1) * W / 2 + std::clamp(x, 0, W / 2 - 1)]);
    };
    const int x0 = static_cast<int>(std::floor(cx)), y0 = static_cast<int>(std::floor(cy));
    const double ax = cx - x0, ay = cy - y0;
    return (at(x0, y0) * (1 - ax) + at(x0 + 1, y0) * ax) * (1 - ay) +
           (at(x0, y0 + 1) * (1 - ax) + at(x0 + 1, y0 + 1) * ax) * ay;
  };
  double total = 0, worst_row = 0;
  for (int y = 0; y < H; ++y) {
    double row = 0;
    for (int x = 0; x < W; ++x) {
      // Centred chroma: sample i covers luma 2i and 2i+1, its centre at 2i + 0.5.
      const double cx = (x - 0.5) / 2, cy = (y - 0.5) / 2;
      const double luma = (yuv[y * W + x] - 16) * 255.0 / 219;
      const double cb = (chroma(u, cx, cy) - 128) * 255.0 / 224, cr = (chroma(v, cx, cy) - 128) * 255.0 / 224;
      const double r = luma + 1.5748 * cr, b = luma + 1.8556 * cb;
      const double g = (luma - 0.2126 * r - 0.0722 * b) / 0.7152;
      const double exact[3] = {r, g, b};
      for (int c = 0; c < 3; ++c) row += std::abs(got.at(x, y)[c] - std::clamp(exact[c], 0.0, 255.0));
      ASSERT_EQ(got.at(x, y)[3], 255);
    }
    row /= W * 3;
    total += row;
    worst_row = std::max(worst_row, row);
  }
  const double mean = total / H;
  EXPECT_LT(mean, 0.6) << "worst row " << worst_row;
  EXPECT_LT(worst_row, 1.0) << "mean " << mean;
}

// Pictures converted and shrunk in one pass come at the size asked for and show the picture a
// whole conversion shows, shrunk: each pixel near the mean of the area it covers (coloured
// bars, so a shift, a stretch or a lost chroma plane shows); no size, or a zero side, gives the
// stream's size again.
TEST(VideoFilePictureSize, PicturesComeAtTheSizeAskedShrunkByArea) {
  const std::string dir = testing::make_temp_dir();
  const std::string path = dir + "/bars.mkv";
  ASSERT_TRUE(testing::run_ffmpeg("-f lavfi -i smptebars=s=640x360:r=5:d=1 -c:v libx264 -qp 0 -pix_fmt yuv444p " +
                                  path));
  auto whole = VideoFileSource::open(path);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  RgbaFrame full;
  ASSERT_TRUE(whole.value()->read_next(full).has_frame());

  auto shrunk = VideoFileSource::open(path);
  ASSERT_TRUE(shrunk.has_value()) << shrunk.error();
  VideoFileSource& source = *shrunk.value();
  struct Case {
    std::uint32_t width, height;
  } cases[] = {{320, 180}, {213, 120}, {640, 360}};
  RgbaFrame got;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    source.set_picture_size(source::FrameSize{c.width, c.height});
    ASSERT_TRUE(source.read_next(got).has_frame());
    ASSERT_EQ(got.width, c.width);
    ASSERT_EQ(got.height, c.height);
    // Away from the bars' edges every output pixel covers one bar: it keeps that bar's colour.
    std::uint32_t compared = 0;
    for (std::uint32_t y = 0; y < c.height; y += 7)
      for (std::uint32_t x = 0; x < c.width; x += 5) {
        const double sx = (x + 0.5) * full.width / c.width, sy = (y + 0.5) * full.height / c.height;
        const double reach = static_cast<double>(full.width) / c.width + 2;
        const auto at = [&](double px, double py) {
          return full.at(static_cast<std::uint32_t>(std::clamp(px, 0.0, full.width - 1.0)),
                         static_cast<std::uint32_t>(std::clamp(py, 0.0, full.height - 1.0)));
        };
        const std::uint8_t* centre = at(sx, sy);
        bool flat = true;
        for (double d : {-reach, reach})
          for (int ch = 0; ch < 3; ++ch)
            flat = flat && at(sx + d, sy)[ch] == centre[ch] && at(sx, sy + d)[ch] == centre[ch];
        if (!flat) continue;
        ++compared;
        for (int ch = 0; ch < 4; ++ch)
          ASSERT_NEAR(got.at(x, y)[ch], centre[ch], 2) << "at " << x << "," << y << " channel " << ch;
      }
    EXPECT_GT(compared, 100u);
  }
  source.set_picture_size(source::FrameSize{0, 90});
  ASSERT_TRUE(source.read_next(got).has_frame());
  EXPECT_EQ(got.width, full.width);
  source.set_picture_size(std::nullopt);
  ASSERT_TRUE(source.read_next(got).has_frame());
  EXPECT_EQ(got.width, full.width);
  EXPECT_EQ(got.height, full.height);
}

}  // namespace
}  // namespace velmora::media
