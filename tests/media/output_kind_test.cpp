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

TEST(OutputKind, GivesASinkForEveryKind) {
  EXPECT_NE(make_frame_sink(OutputKind::Gif), nullptr);
  EXPECT_NE(make_frame_sink(OutputKind::Picture), nullptr);
  EXPECT_NE(dynamic_cast<VideoWriter*>(make_frame_sink(OutputKind::Mp4).get()), nullptr);
  EXPECT_NE(dynamic_cast<VideoWriter*>(make_frame_sink(OutputKind::WebM).get()), nullptr);
  EXPECT_NE(dynamic_cast<PngFramesWriter*>(make_frame_sink(OutputKind::PngFrames).get()), nullptr);
  for (const OutputFormat& f : output_formats()) EXPECT_EQ(output_format(f.kind).default_fps, f.default_fps);
  EXPECT_EQ(output_format(OutputKind::Gif).default_fps, 15u);
  EXPECT_EQ(output_format(OutputKind::PngFrames).default_fps, 15u);
  EXPECT_EQ(output_format(OutputKind::Mp4).default_fps, 30u);
}

// The help and the refusals are read from the rows: one more row shows up in both and is
// chosen by its extension.
TEST(OutputKind, TheTableDrivesTheHelpAndTheErrors) {
  EXPECT_EQ(output_path_help(),
            "The extension, in any case, chooses the kind: animated GIF, H.264 or VP9; a path ending in / or "
            "naming an existing folder gets numbered PNG frames.");
  EXPECT_EQ(output_file_extensions(), (std::vector<std::string>{"gif", "mp4", "webm"}));
  std::vector<OutputFormat> table = output_formats();
  OutputFormat mkv = output_format(OutputKind::Mp4);
  mkv.extensions = {"mkv"};
  mkv.help = "Matroska";
  mkv.accepted = ".mkv";
  table.insert(table.begin() + 3, mkv);
  EXPECT_EQ(output_path_help(table),
            "The extension, in any case, chooses the kind: animated GIF, H.264, VP9 or Matroska; a path ending in / "
            "or naming an existing folder gets numbered PNG frames.");
  EXPECT_EQ(output_file_extensions(table), (std::vector<std::string>{"gif", "mp4", "webm", "mkv"}));
  const auto chosen = output_kind_for("clip.MKV", table);
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen.value(), OutputKind::Mp4);
  EXPECT_FALSE(output_kind_for("clip.mkv").has_value());
  const auto refused = output_kind_for("clip.avi", table);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Unsupported output format \".avi\" for clip.avi (use .gif, .mp4, .webm, .mkv or a folder for PNG frames)");
  // Without a folder row, a folder is no output either.
  table.erase(table.begin() + 4);
  const auto folder = output_kind_for("frames/", table);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Unsupported output format: frames/ has no file extension (use .gif, .mp4, .webm or .mkv)");
}

}  // namespace
}  // namespace velmora::media
