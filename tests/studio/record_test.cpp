// The pieces of a recording that need no screen: where its capture file goes and how its
// clicks are written.
#include "studio/record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;

TEST(RecordCapturePath, HiddenBesideTheOutputAndNeverAnExistingFile) {
  velmora::testing::TempDir dir;
  fs::create_directory(dir.file("frames"));
  struct Case {
    std::string output;
    fs::path folder;  // where the capture file must go
  } cases[] = {
      {dir.file("demo.gif"), dir.path()},
      {dir.file("frames/"), dir.path()},  // a folder of PNG frames: beside it, not in it
      {dir.file("frames"), dir.path()},
      {"demo.mp4", ""},  // the working directory
  };
  for (const auto& c : cases) {
    const fs::path path = temporary_grab_path(c.output);
    EXPECT_EQ(path.parent_path(), c.folder) << c.output;
    EXPECT_EQ(path.filename().string().front(), '.') << path;
    EXPECT_EQ(path.extension(), ".mkv") << path;
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  // A name in use is passed over.
  const fs::path first = temporary_grab_path(dir.file("demo.gif"));
  std::ofstream(first).put('x');
  const fs::path second = temporary_grab_path(dir.file("demo.gif"));
  EXPECT_NE(second, first);
  EXPECT_EQ(second.parent_path(), first.parent_path());
  EXPECT_FALSE(fs::exists(second));
}

TEST(RecordCapturePath, KeptBesideTheOutputUnderItsNameAndNeverOverAnExistingFile) {
  velmora::testing::TempDir dir;
  struct Case {
    std::string output, dir, kept;
  } cases[] = {
      {"demo.gif", ".", "demo.capture.mkv"},  // the working folder: a bare name
      {"out/film.mp4", "out", "out/film.capture.mkv"},
      {"out/frames/", "out", "out/frames.capture.mkv"},  // PNG frames: the folder's name
      {"out/film.mp4", ".", "film.capture.mkv"},
      {"/", ".", "velmora.capture.mkv"},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_grab_path(c.output, c.dir), c.kept) << c.output;
  // Neither the capture's name nor its clicks' may be in use.
  std::ofstream(dir.file("demo.capture.mkv")).put('x');
  EXPECT_EQ(kept_grab_path("demo.gif", dir.path()), dir.file("demo-1.capture.mkv"));
  std::ofstream(dir.file("demo-1.clicks.json")).put('x');
  EXPECT_EQ(kept_grab_path("demo.gif", dir.path()), dir.file("demo-2.capture.mkv"));
}

TEST(RecordClicks, WrittenAsRenderReadsThem) {
  const std::vector<source::ClickPoint> clicks = {{0, 10.0f, 20.0f}, {1234, 1919.0f, 1079.0f}};
  EXPECT_EQ(clicks_json(clicks), "[{\"t_ms\":0,\"x\":10,\"y\":20},{\"t_ms\":1234,\"x\":1919,\"y\":1079}]\n");
  EXPECT_EQ(clicks_json({}), "[]\n");
  velmora::testing::TempDir dir;
  ASSERT_TRUE(write_clicks_file(dir.file("clicks.json"), clicks).has_value());
  const auto read = read_clicks_file(dir.file("clicks.json"));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read.value().size(), 2u);
  EXPECT_EQ(read.value()[1].timestamp_ms, 1234u);
  EXPECT_EQ(read.value()[1].x, 1919.0f);
  EXPECT_EQ(read.value()[1].y, 1079.0f);
  const auto bad = write_clicks_file(dir.file("missing/clicks.json"), clicks);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("Failed to write clicks file ", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace velmora::studio
