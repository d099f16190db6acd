#include "media/png_frames_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "media/media_test_support.hpp"
#include "support/pixels.hpp"
#include "support/process.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;
using testing::folder_names;
using testing::moving_squares;
using testing::noisy_squares;
using testing::run_in_child;

constexpr std::uint32_t kWidth = 720, kHeight = 1280;

// A frame of the PNG file (empty when it cannot be read), through the tests' one PNG reader.
base::RgbaFrame read_png(const fs::path& file) {
  velmora::testing::PngImage png = velmora::testing::read_png(file.string());
  if (!png.ok) return {};
  base::RgbaFrame frame(png.width, png.height);
  frame.pixels = std::move(png.rgba);
  return frame;
}

std::set<std::string> frame_names(std::uint64_t count) {
  std::set<std::string> names;
  for (std::uint64_t n = 1; n <= count; ++n) names.insert(frame_file_name(n));
  return names;
}

class PngFramesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velmora::testing::make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST(FrameFileName, CountsFromOneInSixDigits) {
  EXPECT_EQ(frame_file_name(1), "frame_000001.png");
  EXPECT_EQ(frame_file_name(42), "frame_000042.png");
  EXPECT_EQ(frame_file_name(999999), "frame_999999.png");
  EXPECT_EQ(frame_file_name(1000000), "frame_1000000.png");  // still sorts after, by length
}

TEST_F(PngFramesTest, WritesANewFolderOfExactFrames) {
  for (const std::string spelling : {"frames/", "frames"}) {
    SCOPED_TRACE(spelling);
    const fs::path target = dir_ / "frames";
    std::vector<base::RgbaFrame> canvases;
    for (std::uint32_t i = 0; i < 30; ++i) canvases.push_back(moving_squares(kWidth, kHeight, i));
    canvases[7].at(3, 5)[3] = 17;  // alpha survives too

    PngFramesWriter writer;
    ASSERT_TRUE(writer.open((dir_ / spelling).string(), {kWidth, kHeight, 30}).has_value());
    EXPECT_FALSE(fs::exists(target)) << "the folder appears only when complete";
    for (const auto& c : canvases) ASSERT_TRUE(writer.add_frame(c).has_value());
    const auto bytes = writer.finish();
    ASSERT_TRUE(bytes.has_value()) << bytes.error();

    EXPECT_EQ(folder_names(dir_), std::set<std::string>{"frames"}) << "the temporary folder was left behind";
    ASSERT_EQ(folder_names(target), frame_names(30));
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < 30; ++i) {
      const fs::path file = target / frame_file_name(i + 1);
      total += fs::file_size(file);
      const auto back = read_png(file);
      EXPECT_EQ(back.width, kWidth);
      EXPECT_EQ(back.height, kHeight);
      EXPECT_TRUE(back.pixels == canvases[i].pixels) << file;
    }
    EXPECT_EQ(bytes.value(), total);
    fs::remove_all(target);
  }
}

// A folder that already holds the frames of an earlier, longer render.
class ExistingFolderTest : public PngFramesTest {
 protected:
  void SetUp() override {
    PngFramesTest::SetUp();
    target_ = dir_ / "out";
    fs::create_directory(target_);
    for (int n = 1; n <= 5; ++n) std::ofstream(target_ / frame_file_name(n)) << "old frame " << n;
    before_ = snapshot();
  }
  // The regular files in the folder and what they hold.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(target_))
      if (e.is_regular_file() && !e.is_symlink())
        files[e.path().filename().string()] = velmora::testing::read_file(e.path().string());
    return files;
  }
  // Writes `count` small frames into the folder and finishes.
  base::Outcome<std::uint64_t> render_into(std::uint64_t count, const std::string& path = {}) const {
    PngFramesWriter writer;
    if (auto s = writer.open(path.empty() ? target_.string() : path, {64, 48, 30}); !s.has_value())
      return base::unexpected(s.error());
    for (std::uint32_t i = 0; i < count; ++i)
      if (auto s = writer.add_frame(moving_squares(64, 48, i)); !s.has_value())
        return base::unexpected(s.error());
    return writer.finish();
  }
  // Whether the folder holds exactly `count` new frames, each the picture it should be.
  void expect_new_frames(std::uint64_t count) const {
    ASSERT_EQ(folder_names(target_), frame_names(count));
    for (std::uint32_t i = 0; i < count; ++i)
      EXPECT_TRUE(read_png(target_ / frame_file_name(i + 1)).pixels == moving_squares(64, 48, i).pixels) << i;
  }
  fs::path target_;
  std::map<std::string, std::string> before_;
};

// Re-rendering a shorter clip leaves only its frames, however the folder is named, and the
// folder keeps its mode; a link to it stays a link.
TEST_F(ExistingFolderTest, IsReplacedWholeByTheNewFrames) {
  fs::create_symlink("out", dir_ / "link");
  fs::permissions(target_, fs::perms(0750));
  for (int n = 6; n <= 20; ++n) std::ofstream(target_ / frame_file_name(n)) << "old frame " << n;
  std::uint64_t count = 4;
  for (const std::string& path : {target_.string(), target_.string() + "/", (dir_ / "link/").string()}) {
    SCOPED_TRACE(path);
    PngFramesWriter writer;
    ASSERT_TRUE(writer.open(path, {64, 48, 30}).has_value());
    for (std::uint32_t i = 0; i < count; ++i) ASSERT_TRUE(writer.add_frame(moving_squares(64, 48, i)).has_value());
    EXPECT_EQ(folder_names(target_).size(), count == 4 ? 20u : count + 1) << "nothing changes before finish";
    const auto bytes = writer.finish();
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    expect_new_frames(count);
    std::uint64_t total = 0;
    for (std::uint64_t n = 1; n <= count; ++n) total += fs::file_size(target_ / frame_file_name(n));
    EXPECT_EQ(bytes.value(), total);
    EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0750));
    EXPECT_EQ(folder_names(dir_), (std::set<std::string>{"out", "link"})) << "a temporary folder was left behind";
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    --count;
  }
}

// Anything but frame files would be lost with the old folder: the folder is not replaced, and
// nothing in it changes, whether it was there at open or came while the frames were written.
TEST_F(ExistingFolderTest, HoldingAnythingButFramesRefusesTheReplacement) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* named;  // the entry the message names
    bool during;        // put there between open and finish
  } cases[] = {
      {"a note", [](const fs::path& p) { std::ofstream(p / "notes.txt") << "mine"; }, "notes.txt", false},
      {"a hidden file", [](const fs::path& p) { std::ofstream(p / ".keep") << ""; }, ".keep", false},
      {"a folder named like a frame", [](const fs::path& p) { fs::create_directories(p / "frame_000007.png/in"); },
       "frame_000007.png", false},
      {"a link named like a frame", [](const fs::path& p) { fs::create_symlink("frame_000001.png", p / "frame_000009.png"); },
       "frame_000009.png", false},
      {"a short frame number", [](const fs::path& p) { std::ofstream(p / "frame_1.png") << "x"; }, "frame_1.png", false},
      {"a note put in while rendering", [](const fs::path& p) { std::ofstream(p / "notes.txt") << "mine"; }, "notes.txt",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    {
      PngFramesWriter writer;
      if (!c.during) c.make(target_);
      const auto opened = writer.open(target_.string(), {64, 48, 30});
      if (c.during) {
        ASSERT_TRUE(opened.has_value()) << opened.error();
        ASSERT_TRUE(writer.add_frame(moving_squares(64, 48, 0)).has_value());
        c.make(target_);
        const auto done = writer.finish();
        ASSERT_FALSE(done.has_value());
        error = done.error();
      } else {
        ASSERT_FALSE(opened.has_value());
        error = opened.error();
      }
    }
    EXPECT_EQ(error, std::string(c.during ? "Failed to finish output folder " : "Failed to create output folder ") +
                         target_.string() + ": it holds " + c.named +
                         " besides frame pictures; a frames folder is replaced whole, so only one that holds nothing "
                         "but frame_NNNNNN.png files is replaced (move the rest away or choose another folder)");
    EXPECT_TRUE(fs::exists(fs::symlink_status(target_ / c.named))) << "the entry in the way was removed";
    fs::remove_all(target_ / c.named);
    EXPECT_EQ(snapshot(), before_);
    EXPECT_EQ(folder_names(dir_), std::set<std::string>{"out"}) << "a staging folder was left behind";
  }
}

// Where the folder cannot be renamed (here the working directory; a mount point likewise) the
// frames are moved in one by one: the end is the same, exactly the new frames.
TEST_F(ExistingFolderTest, AFolderThatCannotBeRenamedGetsExactlyTheNewFramesToo) {
  const fs::path was = fs::current_path();
  fs::current_path(target_);
  const auto done = render_into(3, ".");
  fs::current_path(was);
  ASSERT_TRUE(done.has_value()) << done.error();
  expect_new_frames(3);
  EXPECT_EQ(folder_names(dir_), std::set<std::string>{"out"});
}

// A move that fails part-way puts back every frame it had set aside and takes away every new
// one, wherever it fails. Moved in one by one (the working directory): five old frames are set
// aside, then seven new ones moved in. Replaced whole: the one swap.
TEST_F(ExistingFolderTest, AFailedMovePutsTheOldFramesBack) {
  const auto names = folder_names(target_);
  const fs::path was = fs::current_path();
  struct Case {
    const char* how;
    std::uint64_t moves;
    std::string error;
  } cases[] = {
      {"moved in one by one", 12, "cannot move "},
      {"replaced whole", 1, "cannot put the new folder in place: "},
  };
  for (const auto& c : cases) {
    for (std::uint64_t k = 1; k <= c.moves; ++k) {
      SCOPED_TRACE(std::string(c.how) + " " + std::to_string(k));
      const bool in_place = c.moves > 1;
      if (in_place) fs::current_path(target_);
      fail_move_for_testing(k);
      const auto done = render_into(7, in_place ? "." : "");
      fail_move_for_testing(0);
      fs::current_path(was);
      ASSERT_FALSE(done.has_value());
      const std::string shown = in_place ? "." : target_.string();
      EXPECT_EQ(done.error().rfind("Failed to finish output folder " + shown + ": " + c.error, 0), 0u) << done.error();
      EXPECT_NE(done.error().find(std::make_error_code(std::errc::io_error).message()), std::string::npos);
      EXPECT_EQ(snapshot(), before_);
      EXPECT_EQ(folder_names(target_), names) << "a staging folder or a new frame was left behind";
      EXPECT_EQ(folder_names(dir_), std::set<std::string>{"out"});
    }
  }
}

TEST_F(ExistingFolderTest, UnfinishedRendersLeaveEverythingAsItWas) {
  const fs::path fresh = dir_ / "fresh";
  for (const fs::path& where : {target_, fresh}) {
    SCOPED_TRACE(where.string());
    {
      PngFramesWriter writer;
      ASSERT_TRUE(writer.open(where.string(), {kWidth, kHeight, 30}).has_value());
      for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(writer.add_frame(moving_squares(kWidth, kHeight, i)).has_value());
      writer.abort();
      EXPECT_FALSE(writer.finish().has_value());
    }
    {
      PngFramesWriter writer;  // dropped unfinished
      ASSERT_TRUE(writer.open(where.string(), {kWidth, kHeight, 30}).has_value());
      ASSERT_TRUE(writer.add_frame(moving_squares(kWidth, kHeight, 0)).has_value());
    }
    {
      PngFramesWriter writer;
      ASSERT_TRUE(writer.open(where.string(), {kWidth, kHeight, 30}).has_value());
      ASSERT_TRUE(writer.add_frame(moving_squares(kWidth, kHeight, 0)).has_value());
      const auto wrong = writer.add_frame(moving_squares(kHeight, kWidth, 1));
      ASSERT_FALSE(wrong.has_value());
      EXPECT_EQ(wrong.error(), "Failed to write frame 2: the frame is 1280x720 but the render is 720x1280");
    }
    // A full disk part-way through, in a child that may only write small files: the plain
    // frames fit, the sixth, all noise, does not.
    const auto r = run_in_child({std::uint64_t{256 * 1024}, false}, [&] {
      PngFramesWriter writer;
      auto s = writer.open(where.string(), {kWidth, kHeight, 30});
      if (!s.has_value()) return "open: " + s.error();
      for (std::uint32_t i = 0; i < 8; ++i) {
        s = writer.add_frame(i == 5 ? noisy_squares(kWidth, kHeight, i) : moving_squares(kWidth, kHeight, i));
        if (!s.has_value()) return s.error();
      }
      const auto done = writer.finish();
      return done.has_value() ? std::string("finished") : done.error();
    });
    ASSERT_TRUE(r.completed);
    // Named in the folder the user asked for, with the system's reason rather than libpng's
    // "Write Error".
    EXPECT_EQ(r.text, "Failed to write " + (where / "frame_000006.png").string() + ": " +
                          std::make_error_code(std::errc::file_too_large).message());

    EXPECT_EQ(snapshot(), before_);
    EXPECT_EQ(folder_names(dir_), std::set<std::string>{"out"}) << "a temporary folder was left behind";
  }
}

TEST_F(PngFramesTest, RefusesPathsThatCannotHoldTheFrames) {
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {(dir_ / "missing/frames/").string(), "that should hold it cannot be used: No such file or directory"},
      {(dir_ / "file/frames").string(), "Not a directory"},
      {(dir_ / "file").string() + "/", "it exists and is not a folder"},
      {"", "the path is empty"},
  };
  for (const auto& c : cases) {
    PngFramesWriter writer;
    const auto s = writer.open(c.path, {kWidth, kHeight, 30});
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_EQ(s.error().rfind("Failed to create output folder " + c.path + ": ", 0), 0u) << s.error();
    EXPECT_NE(s.error().find(c.reason), std::string::npos) << s.error();
    const auto finished = writer.finish();
    EXPECT_FALSE(finished.has_value());
  }
  EXPECT_EQ(folder_names(dir_), std::set<std::string>{"file"});
}

}  // namespace
}  // namespace velmora::media
