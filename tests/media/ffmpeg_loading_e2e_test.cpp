// FFmpeg is loaded only by the commands that decode or encode video: with a broken
// libavformat first on the library path, every other command still starts, a render that needs
// FFmpeg fails with a message naming the libraries, and one that does not need it (frames or a
// picture into a GIF) succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/image.hpp"
#include "encode/image_writer.hpp"
#include "media/ffmpeg_api.hpp"
#include "support/process.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

TEST(FfmpegLoading, OnlyTheCommandsThatNeedFfmpegLoadIt) {
  const std::string dir = velmora::testing::make_temp_dir();
  const std::string libs = dir + "/libs";
  fs::create_directories(libs);
  // Not a shared object at all: loading it fails, at start for an executable that links it.
  std::ofstream(libs + "/libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR)) << "not a library";
  const std::string frames = dir + "/frames";
  fs::create_directories(frames);
  base::RgbaFrame frame(64, 48);
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = i % 4 == 3 ? 255 : 90;
  for (const char* name : {"a.png", "b.png"}) ASSERT_TRUE(encode::save_image(frame, frames + "/" + name).has_value());

  velmora::testing::RunOptions options;
  options.env["LD_LIBRARY_PATH"] = libs;
  const auto status = velmora::testing::run_velmora({"status"}, options);
  EXPECT_EQ(status.exit_code, 0) << status.err;

  const auto gif = velmora::testing::run_velmora({"render", frames, "-o", dir + "/out.gif"}, options);
  EXPECT_EQ(gif.exit_code, 0) << gif.err;
  EXPECT_TRUE(fs::exists(dir + "/out.gif"));

  const std::string wanted = "the FFmpeg libraries (" + ffmpeg_library_names() + ") cannot be loaded: ";
  const auto mp4 = velmora::testing::run_velmora({"render", frames, "-o", dir + "/out.mp4"}, options);
  EXPECT_NE(mp4.exit_code, 0);
  EXPECT_NE(mp4.err.find("Failed to create output file " + dir + "/out.mp4: " + wanted), std::string::npos)
      << mp4.err;
  EXPECT_FALSE(fs::exists(dir + "/out.mp4"));

  // A picture is read by the program's own decoders, also into a video format that needs none.
  const auto picture = velmora::testing::run_velmora({"render", frames + "/a.png", "-o", dir + "/p.gif"}, options);
  EXPECT_EQ(picture.exit_code, 0) << picture.err;

  // Any other file will do as the input: the reader wants FFmpeg before it looks at it.
  std::ofstream(dir + "/clip.mkv") << "whatever";
  const auto video = velmora::testing::run_velmora({"render", dir + "/clip.mkv", "-o", dir + "/v.gif"}, options);
  EXPECT_NE(video.exit_code, 0);
  EXPECT_NE(video.err.find("Failed to read input " + dir + "/clip.mkv: " + wanted), std::string::npos)
      << video.err;
  EXPECT_NE(video.err.find("libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR) + ": "),
            std::string::npos)
      << video.err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::media
