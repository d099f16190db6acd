#include "media/png_folder_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "encode/image_writer.hpp"
#include "media/input_source.hpp"
#include "media/media_test_support.hpp"
#include "support/process.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;
using source::FrameRead;
using base::RgbaFrame;

class PngFolder : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velmora::testing::make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A picture whose every pixel is (red, 20, 30, alpha).
  void write_png(const std::string& name, std::uint8_t red, std::uint32_t w = 5, std::uint32_t h = 3,
                 std::uint8_t alpha = 255) {
    RgbaFrame frame(w, h);
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
      frame.pixels[i] = red;
      frame.pixels[i + 1] = 20;
      frame.pixels[i + 2] = 30;
      frame.pixels[i + 3] = alpha;
    }
    auto saved = encode::save_image(frame, dir_ + "/" + name);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }
  std::string dir_;
};

TEST_F(PngFolder, PlaysThePngFilesInNaturalNameOrderAtTheGivenRate) {
  write_png("f2.png", 3);
  write_png("F03.PNG", 1, 5, 3, 128);
  write_png("f10.png", 2);
  write_png("f1.Png", 4);
  std::ofstream(dir_ + "/notes.txt") << "not a frame\n";
  write_png("f0.png", 99);
  fs::rename(dir_ + "/f0.png", dir_ + "/f0.png.bak");
  fs::create_directory(dir_ + "/z.png");

  auto opened = open_input(dir_, 7);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  source::FrameSource& source = *opened.value();
  EXPECT_NE(dynamic_cast<PngFolderSource*>(&source), nullptr);
  EXPECT_EQ(source.frame_size().width, 5u);
  EXPECT_EQ(source.frame_size().height, 3u);
  EXPECT_EQ(source.frame_rate(), 7u);
  EXPECT_EQ(source.frame_count(), 4u);

  // Natural order: numbers as numbers ("f1" < "f2" < "f10"), the rest by bytes (upper case
  // before lower case).
  const std::vector<int> reds = {1, 4, 3, 2};
  const std::vector<std::uint64_t> times = {0, 142, 285, 428};
  RgbaFrame frame;
  for (std::size_t k = 0; k < reds.size(); ++k) {
    const FrameRead r = source.read_next(frame);
    ASSERT_TRUE(r.has_frame()) << r.error();
    EXPECT_EQ(r.timestamp_ms(), times[k]);
    ASSERT_EQ(frame.width, 5u);
    ASSERT_EQ(frame.pixels.size(), 5u * 3 * 4);
    const std::uint8_t* p = frame.at(4, 2);
    EXPECT_EQ(p[0], reds[k]);
    EXPECT_EQ(p[1], 20);
    EXPECT_EQ(p[2], 30);
    EXPECT_EQ(p[3], k == 0 ? 128 : 255);
  }
  EXPECT_TRUE(source.read_next(frame).at_end());
}

TEST_F(PngFolder, FolderProblemsAreFailures) {
  auto empty = open_input(dir_, 30);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "no .png files in the folder");

  std::ofstream(dir_ + "/a.png") << "text, not a picture\n";
  auto broken_first = PngFolderSource::open(dir_, 30);
  ASSERT_FALSE(broken_first.has_value());
  EXPECT_EQ(broken_first.error().rfind("a.png: ", 0), 0u) << broken_first.error();

  auto no_rate = PngFolderSource::open(dir_, 0);
  EXPECT_FALSE(no_rate.has_value());
}

TEST_F(PngFolder, FrameOfAnotherSizeOrBrokenFileFailsNamingIt) {
  write_png("1.png", 10, 6, 4);
  write_png("2.png", 11, 6, 4);
  write_png("3.png", 12, 4, 6);
  std::ofstream(dir_ + "/4.png") << "broken";
  auto opened = PngFolderSource::open(dir_, 10);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  RgbaFrame frame;
  EXPECT_TRUE(opened.value()->read_next(frame).has_frame());
  EXPECT_TRUE(opened.value()->read_next(frame).has_frame());
  const FrameRead third = opened.value()->read_next(frame);
  ASSERT_TRUE(third.failed());
  EXPECT_EQ(third.error(), "3.png is 4x6, the first frame is 6x4");
  EXPECT_TRUE(opened.value()->read_next(frame).failed());

  fs::remove(dir_ + "/3.png");
  auto again = PngFolderSource::open(dir_, 10);
  ASSERT_TRUE(again.has_value());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(again.value()->read_next(frame).has_frame());
  const FrameRead broken = again.value()->read_next(frame);
  ASSERT_TRUE(broken.failed());
  EXPECT_EQ(broken.error(), "4.png: it is not a PNG file");
}

// libpng alone says "Read Error" for a file that ends early; the frame's name and what is
// wrong with it tell the user which file to look at and why.
TEST_F(PngFolder, ADamagedFrameIsNamedWithWhatIsWrongWithIt) {
  write_png("1.png", 10, 64, 48);
  const std::string good = velmora::testing::read_file(dir_ + "/1.png");
  std::string crc = good;
  crc[crc.find("IDAT") + 6] ^= 0x55;  // a byte of the compressed pixels
  const struct {
    std::string bytes;
    std::string error;  // the whole message, or for libpng's words on the data its start
  } cases[] = {
      {good.substr(0, good.size() / 2), "2.png: the file is cut short: it ends before the picture does"},
      {good.substr(0, 20), "2.png: the file is cut short: it ends before the picture does"},  // in its header
      {"PNG", "2.png: it is not a PNG file"},
      {crc, "2.png: IDAT: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::ofstream(dir_ + "/2.png", std::ios::binary | std::ios::trunc) << c.bytes;
    auto opened = PngFolderSource::open(dir_, 10);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    RgbaFrame frame;
    ASSERT_TRUE(opened.value()->read_next(frame).has_frame());
    const FrameRead second = opened.value()->read_next(frame);
    ASSERT_TRUE(second.failed());
    if (c.error.back() == ' ') {
      EXPECT_EQ(second.error().rfind(c.error, 0), 0u) << second.error();
      EXPECT_GT(second.error().size(), c.error.size());
    } else {
      EXPECT_EQ(second.error(), c.error);
    }
  }
}

// A PNG of a few hundred bytes whose header claims a picture of width x height RGBA pixels.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string ihdr;
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr += static_cast<char>(v >> shift);
  ihdr += std::string{8, 6, 0, 0, 0};  // 8 bits, RGBA, deflate, no filter, no interlace
  // A deflate stream of one empty stored block: far too little data for the picture.
  const std::string idat{'\x78', '\x01', '\x01', '\x00', '\x00', '\xff', '\xff', '\x00', '\x00', '\x00', '\x01'};
  return std::string("\x89PNG\r\n\x1a\n", 8) + testing::png_chunk("IHDR", ihdr) + testing::png_chunk("IDAT", idat) +
         testing::png_chunk("IEND", "");
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(PngFolder, PictureLargerThanARecordingMayBeIsRefusedBeforeItsPixelsAreAllocated) {
  std::ofstream(dir_ + "/huge.png", std::ios::binary) << png_claiming(30000, 30000);
  const long rss_before = peak_rss_kib();
  auto opened = PngFolderSource::open(dir_, 10);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "huge.png is 30000x30000, larger than the 8192\u00d78192 a recording may be");
  // The 3.6 GB the header claims were never touched.
  EXPECT_LT(peak_rss_kib() - rss_before, 64 * 1024);

  // The largest side allowed still plays.
  fs::remove(dir_ + "/huge.png");
  write_png("wide.png", 10, 8192, 1);
  auto wide = PngFolderSource::open(dir_, 10);
  ASSERT_TRUE(wide.has_value()) << wide.error();
  RgbaFrame frame;
  EXPECT_TRUE(wide.value()->read_next(frame).has_frame());
  EXPECT_EQ(frame.width, 8192u);
}

}  // namespace
}  // namespace velmora::media
