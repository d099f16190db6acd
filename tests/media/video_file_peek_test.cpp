#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "media/media_inputs.hpp"
#include "media/video_file_source.hpp"
#include "support/process.hpp"

namespace velmora::media {
namespace {

using base::RgbaFrame;
using source::FrameRead;

struct Frame {
  std::uint64_t ms;
  std::vector<std::uint8_t> pixels;
};

// Peeking a decoded file and taking only some frames gives those frames exactly as reading
// every frame does, with their times; frames passed over untaken leave no trace in the next.
TEST(VideoFilePeek, TakenFramesEqualTheFramesReadOneByOne) {
  const std::string dir = testing::make_temp_dir();
  struct Clip {
    const char* name;
    std::string args;
  };
  const std::string index = std::string("-vf \"") + testing::kIndexColourFilter;
  const Clip clips[] = {
      {"h264.mp4",
       "-f lavfi -i color=c=black:s=320x240:r=30:d=1 " + index + "\" -c:v libx264 -pix_fmt yuv420p"},
      // A palette with alpha takes the path that makes the pixels opaque.
      {"palette.gif", "-f lavfi -i color=c=black:s=320x240:r=10:d=1.5 " + index +
                          ",split[a][b];[a]palettegen[p];[b][p]paletteuse\""},
  };
  for (const Clip& clip : clips) {
    SCOPED_TRACE(clip.name);
    const std::string path = dir + "/" + clip.name;
    ASSERT_TRUE(testing::run_ffmpeg(clip.args + " " + path));

    auto all = VideoFileSource::open(path);
    ASSERT_TRUE(all.has_value()) << all.error();
    std::vector<Frame> read;
    RgbaFrame frame;
    for (FrameRead r = all.value()->read_next(frame); r.has_frame(); r = all.value()->read_next(frame))
      read.push_back({r.timestamp_ms(), frame.pixels});
    ASSERT_GE(read.size(), 10u);

    auto peeked = VideoFileSource::open(path);
    ASSERT_TRUE(peeked.has_value()) << peeked.error();
    VideoFileSource& source = *peeked.value();
    EXPECT_TRUE(source.take_current(frame).failed());
    // Frame i becomes current with the peek of frame i + 1 (or of the end); take every third.
    std::size_t peeks = 0;
    for (;;) {
      const FrameRead p = source.peek_next();
      ASSERT_FALSE(p.failed()) << p.error();
      if (p.has_frame()) {
        ASSERT_LT(peeks, read.size());
        EXPECT_EQ(p.timestamp_ms(), read[peeks].ms);
      }
      ++peeks;
      const std::size_t current = peeks - 1;  // index of the frame after the current one
      if (current >= 1 && (current - 1) % 3 == 0) {
        RgbaFrame taken;
        const FrameRead t = source.take_current(taken);
        ASSERT_TRUE(t.has_frame()) << t.error();
        EXPECT_EQ(t.timestamp_ms(), read[current - 1].ms);
        EXPECT_TRUE(taken.pixels == read[current - 1].pixels) << "frame " << current - 1;
        EXPECT_EQ(taken.width, source.frame_size().width);
        EXPECT_TRUE(source.take_current(taken).failed());
      }
      if (p.at_end()) break;
    }
    EXPECT_EQ(peeks, read.size() + 1);
    // The last frame is current after the end was peeked.
    if ((read.size() - 1) % 3 != 0) {
      RgbaFrame last;
      ASSERT_TRUE(source.take_current(last).has_frame());
      EXPECT_TRUE(last.pixels == read.back().pixels);
    }
    EXPECT_TRUE(source.peek_next().at_end());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace velmora::media
