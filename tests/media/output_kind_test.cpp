#include "media/output_kind.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "media/png_frames_writer.hpp"
#include "media/video_writer.hpp"
#include "support/process.hpp"

namespace velmora::media {
namespace {

TEST(OutputKind, FollowsTheExtensionInAnyCaseAndFolders) {
  const std::string dir = velmora::testing::make_temp_dir();
  std::filesystem::create_directory(dir + "/looks.mp4");
  const struct {
    std::string path;
    OutputKind kind;
  } cases[] = {
      {"demo.gif", OutputKind::Gif},       {"out/demo.GIF", OutputKind::Gif},
      {"clip.mp4", OutputKind::Mp4},       {"CLIP.Mp4", OutputKind::Mp4},
      {"clip.webm", OutputKind::WebM},     {"clip.WEBM", OutputKind::WebM},
      {"frames/", OutputKind::PngFrames},  {"a.b/frames/", OutputKind::PngFrames},
      {"clip.mp4/", OutputKind::PngFrames},
      {"shot.png", OutputKind::Picture},   {"shot.JPG", OutputKind::Picture},
      {"shot.jpeg", OutputKind::Picture},
      {dir, OutputKind::PngFrames},        {dir + "/looks.mp4", OutputKind::PngFrames},
  };
  for (const auto& c : cases) {
    const auto kind = output_kind_for(c.path);
    ASSERT_TRUE(kind.has_value()) << c.path << ": " << kind.error();
    EXPECT_EQ(kind.value(), c.kind) << c.path;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/looks.mp4"));
  std::filesystem::remove_all(dir);
}

TEST(OutputKind, NamesTheRefusedExtensionAndTheAcceptedOnes) {
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"clip.avi", "Unsupported output format \".avi\" for clip.avi (use .gif, .mp4, .webm or a folder for PNG frames)"},
      {"shot.bmp", "Unsupported output format \".bmp\" for shot.bmp (use .gif, .mp4, .webm or a folder for PNG frames)"},
      {"clip.mp4.part",
       "Unsupported output format \".part\" for clip.mp4.part (use .gif, .mp4, .webm or a folder for PNG frames)"},
      {"no-such-folder", "Unsupported output format: no-such-folder has no file extension (use .gif, .mp4, .webm or "
                         "a folder for PNG frames)"},
      {"", "Unsupported output format:  has no file extension (use .gif, .mp4, .webm or a folder for PNG frames)"},
  };
  for (const auto& c : cases) {
    const auto kind = output_kind_for(c.path);
    ASSERT_FALSE(kind.has_value()) << c.path;
    EXPECT_EQ(kind.error(), c.error);
  }
}

TEST(OutputKind, GivesASinkForEveryKindButGifAndPicture) {
  EXPECT_EQ(make_frame_sink(OutputKind::Gif), nullptr);
  EXPECT_EQ(make_frame_sink(OutputKind::Picture), nullptr);
  EXPECT_NE(dynamic_cast<VideoWriter*>(make_frame_sink(OutputKind::Mp4).get()), nullptr);
  EXPECT_NE(dynamic_cast<VideoWriter*>(make_frame_sink(OutputKind::WebM).get()), nullptr);
  EXPECT_NE(dynamic_cast<PngFramesWriter*>(make_frame_sink(OutputKind::PngFrames).get()), nullptr);
}

}  // namespace
}  // namespace velmora::media
