// The demo and capture commands through the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "studio/export.hpp"
#include "studio/gif_reader.hpp"
#include "support/pixels.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

class DemoCaptureTest : public ::testing::Test {
 protected:
  ProcessResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.working_dir = dir_;
    o.env = std::move(env);
    return run_velmora(args, o);
  }
  testing::TempDir temp_;
  const std::string dir_ = temp_.path();
};

const std::string kProgress =
    "[+] Synthesizing 60FPS desktop frames & tracking cursor clicks...\n"
    "[+] Applying Cubic-Bezier auto-zoom on 10 frames...\n"
    "[+] Encoding zero-ffmpeg native animated GIF...\n";

TEST_F(DemoCaptureTest, DemoWritesTenFrameGifAndReportsItsSize) {
  const auto r = run({"demo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string file = dir_ + "/velmora_demo.gif";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(r.out, kProgress + "SUCCESS! Studio demo exported to: velmora_demo.gif (" +
                       std::to_string(fs::file_size(file)) + " bytes, 10 frames)\n");
  EXPECT_TRUE(r.err.empty());
  const auto gif = decode_gif(file);
  ASSERT_TRUE(gif.ok);
  ASSERT_EQ(gif.frames.size(), 10u);
  for (const auto& f : gif.frames) EXPECT_EQ(f.delay, 6);
  EXPECT_TRUE(gif.loops_forever);
  // Frame 0 is unzoomed and EmeraldGold: the corner shows the theme's start colour.
  EXPECT_NEAR(gif.frames[0].rgba[0], 16, 2);
  EXPECT_NEAR(gif.frames[0].rgba[1], 185, 2);
  EXPECT_NEAR(gif.frames[0].rgba[2], 129, 2);

  // Running again replaces the file.
  fs::resize_file(file, 10);
  ASSERT_EQ(run({"demo"}).exit_code, 0);
  EXPECT_GT(fs::file_size(file), 10000u);
}

TEST_F(DemoCaptureTest, DemoLinesInColour) {
  const auto r = run({"demo", "-o", "c.gif"}, {{"CLICOLOR_FORCE", "1"}});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n', r.out.find('\n', r.out.find('\n') + 1) + 1) + 1),
            "\x1b[1;32m[+] Synthesizing 60FPS desktop frames & tracking cursor clicks...\x1b[0m\n"
            "\x1b[36m[+] Applying Cubic-Bezier auto-zoom on 10 frames...\x1b[0m\n"
            "\x1b[33m[+] Encoding zero-ffmpeg native animated GIF...\x1b[0m\n");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\x1b\\[1;32mSUCCESS! Studio demo exported to: c\\.gif \\(\\d+ bytes, 10 frames\\)\x1b\\[0m\n$")));
}

TEST_F(DemoCaptureTest, DemoThemeTextIsCaseInsensitive) {
  ASSERT_EQ(run({"demo", "--theme", "CYBERNEON", "--output", "upper.gif"}).exit_code, 0);
  ASSERT_EQ(run({"demo", "--theme", "cyber-neon", "--output", "hyphen.gif"}).exit_code, 0);
  const auto upper = decode_gif(dir_ + "/upper.gif");
  const auto hyphen = decode_gif(dir_ + "/hyphen.gif");
  ASSERT_FALSE(upper.frames.empty());
  ASSERT_FALSE(hyphen.frames.empty());
  EXPECT_NEAR(upper.frames[0].rgba[0], 14, 2);  // CyberNeon
  EXPECT_NEAR(upper.frames[0].rgba[2], 233, 2);
  EXPECT_NEAR(hyphen.frames[0].rgba[0], 16, 2);  // EmeraldGold
  EXPECT_NEAR(hyphen.frames[0].rgba[2], 129, 2);
}

TEST_F(DemoCaptureTest, DemoIntoMissingDirectoryFailsAfterProgress) {
  const auto r = run({"demo", "--output", "missing/out.gif"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kProgress);
  EXPECT_EQ(r.err, "Error: \"Failed to create output file missing/out.gif: No such file or directory\"\n");
}

TEST_F(DemoCaptureTest, CaptureWritesTheFramedSnapshot) {
  const auto r = run({"capture"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string file = dir_ + "/velmora_snapshot.png";
  EXPECT_EQ(r.out, "SUCCESS! Studio snapshot exported to: velmora_snapshot.png (" +
                       std::to_string(fs::file_size(file)) + " bytes)\n");
  const PngImage png = read_png(file);
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.width, 1280u);
  EXPECT_EQ(png.height, 720u);
  EXPECT_EQ(png.rgba, studio::compose_snapshot(studio::CanvasTheme::CyberNeon).pixels);
}

TEST_F(DemoCaptureTest, CaptureFailuresAreQuoted) {
  const auto r = run({"capture", "--output", "shot"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err.rfind("Error: \"Failed to save image shot: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(dir_ + "/shot"));

  const auto tab = run({"capture", "--output", "dir\\with\ttab/\"q\".png"});
  EXPECT_EQ(tab.exit_code, 1);
  EXPECT_EQ(tab.err.rfind("Error: \"Failed to save image dir\\\\with\\ttab/\\\"q\\\".png: ", 0), 0u) << tab.err;
}

// A write that fails part-way (here: the file size limit, as on a full disk) leaves the
// previous file byte for byte and no temporary file behind.
TEST_F(DemoCaptureTest, FailedWriteKeepsThePreviousFile) {
  struct Case {
    std::string command;
    std::string file;
    std::string error_prefix;
  } cases[] = {
      {"demo", "existing.gif", "Error: \"Failed to encode GIF frame: "},
      {"capture", "existing.png", "Error: \"Failed to save image existing.png: "},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run({c.command, "-o", c.file}).exit_code, 0);
    const std::string good = read_file(dir_ + "/" + c.file);
    ASSERT_GT(good.size(), 8192u);
    RunOptions o;
    o.working_dir = dir_;
    o.file_size_limit = 8192;
    const auto r = run_velmora({c.command, "-o", c.file, "-t", "SunsetRose"}, o);
    EXPECT_EQ(r.exit_code, 1) << c.command;
    EXPECT_EQ(r.err.rfind(c.error_prefix, 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("SUCCESS"), std::string::npos);
    EXPECT_TRUE(read_file(dir_ + "/" + c.file) == good) << c.command << ": the previous file was changed";
  }
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"existing.gif", "existing.png"}));
}

TEST_F(DemoCaptureTest, DevStdoutIsWrittenInPlace) {
  const auto r = run({"demo", "-o", "/dev/stdout"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.rfind(kProgress, 0), 0u);
  const auto success = r.out.rfind("SUCCESS! Studio demo exported to: /dev/stdout (");
  ASSERT_NE(success, std::string::npos);
  EXPECT_TRUE(std::regex_match(r.out.substr(success), std::regex("SUCCESS! Studio demo exported to: /dev/stdout \\(\\d+ bytes, 10 frames\\)\n")));
  const std::string gif = r.out.substr(kProgress.size(), success - kProgress.size());
  std::ofstream(dir_ + "/copy.gif", std::ios::binary) << gif;
  EXPECT_EQ(decode_gif(dir_ + "/copy.gif").frames.size(), 10u);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"copy.gif"}));
}

TEST_F(DemoCaptureTest, LinkedOutputKeepsTheLinkAndReplacesItsFile) {
  fs::create_directory(dir_ + "/real");
  std::ofstream(dir_ + "/real/target.gif") << "old";
  fs::create_symlink("real/target.gif", dir_ + "/link.gif");
  const auto r = run({"demo", "-o", "link.gif"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir_ + "/link.gif"));
  EXPECT_NE(r.out.find("link.gif (" + std::to_string(fs::file_size(dir_ + "/real/target.gif")) + " bytes, 10 frames)"),
            std::string::npos) << r.out;
  EXPECT_EQ(decode_gif(dir_ + "/real/target.gif").frames.size(), 10u);
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"link.gif", "real"}));
  EXPECT_EQ(names_in(dir_ + "/real"), (std::set<std::string>{"target.gif"}));
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

TEST_F(DemoCaptureTest, ErrorLineEscapesC1Controls) {
  const auto r = run({"demo", "-o", "nodir/a\u0085b\u009b2J.gif"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: \"Failed to create output file nodir/a\\u{85}b\\u{9b}2J.gif: No such file or directory\"\n");
}

}  // namespace
}  // namespace velmora::testing
