// Renders with timeline edits on recordings whose frames tell their index by colour, and reads
// back which input frame each output frame shows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "encode/image_writer.hpp"
#include "media/media_inputs.hpp"
#include "media/png_folder_source.hpp"
#include "studio/video_render.hpp"
#include "support/gif_reader.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;

// The index colour of frame n on a whole 64x48 picture.
base::RgbaFrame index_picture(int n) {
  base::RgbaFrame f(64, 48);
  for (std::size_t p = 0; p < f.pixels.size(); p += 4) {
    f.pixels[p] = static_cast<std::uint8_t>(16 * (n % 16));
    f.pixels[p + 1] = static_cast<std::uint8_t>(64 * (n / 16));
    f.pixels[p + 2] = 128;
    f.pixels[p + 3] = 255;
  }
  return f;
}

// The input index each rendered frame shows, read at the canvas centre (inside the recording).
std::vector<int> shown_indexes(const std::string& folder) {
  std::vector<int> shown;
  auto source = media::PngFolderSource::open(folder, 30);
  EXPECT_TRUE(source.has_value()) << source.error();
  if (!source.has_value()) return shown;
  base::RgbaFrame f;
  for (;;) {
    const auto read = source.value()->read_next(f);
    EXPECT_FALSE(read.failed()) << read.error();
    if (!read.has_frame()) break;
    shown.push_back(testing::index_of_colour(f, f.width / 2, f.height / 2, 8));
  }
  return shown;
}

std::vector<int> run(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<int> repeat(int value, int times) { return std::vector<int>(static_cast<std::size_t>(times), value); }

class TimelineRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto made = testing::shared_inputs("timeline_render", [](const std::string& d) {
      // 60 frames at 30 fps, each its own index: 2 s.
      if (!testing::run_ffmpeg("-f lavfi -i color=black:size=64x48:rate=30 -vf \"" +
                               std::string(testing::kIndexColourFilter) +
                               "\" -frames:v 60 -pix_fmt yuv444p -c:v libx264 -qp 0 -preset ultrafast " + d +
                               "/counter.mp4"))
        return false;
      // A folder whose picture moves through 0..9, holds 10 from frame 10 to 39 and moves on
      // through 11..30: at 30 fps the still lasts from 333 ms to 1333 ms.
      fs::create_directories(d + "/held");
      for (int i = 0; i < 60; ++i) {
        const int n = i < 10 ? i : i < 40 ? 10 : i - 29;
        char name[32];
        std::snprintf(name, sizeof name, "/f%02d.png", i);
        if (!encode::save_image(index_picture(n), d + "/held" + name).has_value()) return false;
      }
      return true;
    });
    ASSERT_TRUE(made) << "cannot make the timeline inputs";
    inputs_ = new std::string(*made);
  }
  static void TearDownTestSuite() {
    delete inputs_;
    inputs_ = nullptr;
  }
  void SetUp() override { dir_ = testing::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string* inputs_;
  std::string dir_;
};
std::string* TimelineRender::inputs_ = nullptr;

using testing::timeline_edits;

TEST_F(TimelineRender, OutputFramesShowTheExpectedInputFrames) {
  struct Case {
    const char* what;
    const char* input;
    source::TimelineEdits edits;
    std::vector<source::ClickPoint> clicks;
    std::vector<int> shown;  // at 30 fps
  };
  source::TimelineEdits idle = timeline_edits({});
  idle.idle_limit_ms = 300;
  const Case cases[] = {
      {"no edits", "counter.mp4", {}, {}, run(0, 59)},
      {"trim", "counter.mp4", timeline_edits({}, {}, "0.5..1.5"), {}, run(15, 44)},
      {"trim from the end", "counter.mp4", timeline_edits({}, {}, "..-0.5"), {}, run(0, 44)},
      {"cut", "counter.mp4", timeline_edits({"0.5..1.5"}), {}, run(0, 14) + run(45, 59)},
      {"two cuts", "counter.mp4", timeline_edits({"0:00.2..0.4", "1..-0:00.5"}), {}, run(0, 5) + run(12, 29) + run(45, 59)},
      {"double speed",
       "counter.mp4",
       timeline_edits({}, {"..1=2"}),
       {},
       std::vector<int>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28} + run(30, 59)},
      {"half speed", "counter.mp4", timeline_edits({}, {"1..=0.5"}), {}, [] {
         std::vector<int> v = run(0, 29);
         for (int i = 30; i < 59; ++i) v = v + repeat(i, 2);
         return v + std::vector<int>{59};
       }()},
      {"still capped", "held", idle, {}, run(0, 9) + repeat(10, 9) + run(11, 30)},
      // The click at 1 s ends the still: both sides of it are capped on their own.
      {"still split at a click", "held", idle, {{1000, 1, 1}}, run(0, 9) + repeat(10, 18) + run(11, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VideoRenderRequest request;
    request.input = *inputs_ + "/" + c.input;
    request.output = dir_ + "/" + std::to_string(&c - cases) + "/";
    request.fps = 30;
    request.aspect = RenderAspect::Square;  // the smallest canvas: fewer pixels to write
    request.edits = c.edits;
    request.clicks = c.clicks;
    const auto result = render_video(request);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result.value().frames, c.shown.size());
    EXPECT_EQ(shown_indexes(request.output), c.shown);
  }
}

TEST_F(TimelineRender, GifDelaysSumToTheEditedLength) {
  VideoRenderRequest request;
  request.input = *inputs_ + "/counter.mp4";
  request.output = dir_ + "/cut.gif";
  // Less 0.6 s, and 0.4 s played in 0.1 s: the last input frame, at 1.967 s, comes at
  // 1.067 s, so 17 frames at 15 fps.
  request.edits = timeline_edits({"0.2..0.8"}, {"1.2..1.6=4"});
  const auto result = render_video(request);
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto gif = testing::decode_gif(request.output);
  ASSERT_TRUE(gif.ok);
  // Every frame differs, so none is merged; the last starts before 1.1 s.
  ASSERT_EQ(gif.frames.size(), 17u);
  EXPECT_EQ(result.value().frames, 17u);
  int total = 0;
  for (const auto& f : gif.frames) total += f.delay;
  EXPECT_EQ(total, (17 * 100 + 7) / 15);  // 17 frames at 15 fps, in hundredths
}

TEST_F(TimelineRender, EditsThatTheRecordingRulesOutFailBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    source::TimelineEdits edits;
    const char* error;
  };
  const Case cases[] = {
      {"past the end", timeline_edits({"3..4"}), "Cannot edit the timeline of IN: --cut 3..4 starts at or after the end"},
      {"before the start", timeline_edits({}, {"-5..-1=2"}), "Cannot edit the timeline of IN: --speed -5..-1=2: -0:05.000 lies"},
      {"nothing left", timeline_edits({"..1", "1.."}), "Cannot edit the timeline of IN: The trim and cuts leave nothing"},
  };
  const std::string input = *inputs_ + "/counter.mp4";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VideoRenderRequest request;
    request.input = input;
    request.output = dir_ + "/out.gif";
    request.edits = c.edits;
    const auto result = render_video(request);
    ASSERT_FALSE(result.has_value());
    std::string expected = c.error;
    expected.replace(expected.find("IN"), 2, input);
    EXPECT_EQ(result.error().rfind(expected, 0), 0u) << result.error();
    EXPECT_FALSE(fs::exists(request.output));
  }
  // Refused before the pipe is opened, so before anything waits for a writer.
  const std::string fifo = dir_ + "/pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  VideoRenderRequest piped;
  piped.input = fifo;
  piped.output = dir_ + "/out.gif";
  piped.edits.idle_limit_ms = 500;
  const auto from_pipe = render_video(piped);
  ASSERT_FALSE(from_pipe.has_value());
  EXPECT_EQ(from_pipe.error(), "--idle-limit reads the input twice, and " + fifo +
                                   " is a pipe: save the recording to a file first");
  VideoRenderRequest still;
  still.input = *inputs_ + "/held/f00.png";
  still.output = dir_ + "/still.png";
  still.edits = timeline_edits({}, {}, "..1");
  const auto refused = render_video(still);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("A still picture has no timeline"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace velmora::studio
