// Stills and PNG frames through the Windows Imaging Component (Linux has libpng and libjpeg).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "encode/image_writer.hpp"
#include "media/png_folder_source.hpp"
#include "platform/still_codec.hpp"
#include "support/process.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// Every channel varies and alpha takes all of its values: a swapped channel shows.
base::RgbaFrame test_picture() {
  base::RgbaFrame f(37, 23);
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x) {
      std::uint8_t* p = f.at(x, y);
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 11);
      p[2] = static_cast<std::uint8_t>(x * y);
      p[3] = static_cast<std::uint8_t>((x + y * f.width) % 256);
    }
  return f;
}

TEST(WicStills, PngKeepsEveryPixelAndItsAlpha) {
  const std::string dir = testing::make_temp_dir();
  const std::string path = dir + "/still.png";
  const base::RgbaFrame picture = test_picture();
  const auto saved = encode::save_image(picture, path);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved.value(), fs::file_size(path));
  EXPECT_EQ(testing::read_file(path).substr(0, 8), "\x89PNG\r\n\x1a\n");

  {
    PngDecoder decoder(path);
    ASSERT_TRUE(decoder.opened()) << decoder.message();
    EXPECT_EQ(decoder.width(), picture.width);
    EXPECT_EQ(decoder.height(), picture.height);
    std::vector<std::uint8_t> pixels(picture.pixels.size());
    ASSERT_TRUE(decoder.read_rgba(pixels.data())) << decoder.message();
    EXPECT_EQ(pixels, picture.pixels);
  }
  fs::remove_all(dir);
}

TEST(WicStills, JpegIsWrittenAndIsNotTakenForAPng) {
  const std::string dir = testing::make_temp_dir();
  const std::string path = dir + "/still.JPG";
  const auto saved = encode::save_image(test_picture(), path);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string bytes = testing::read_file(path);
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9");
  PngDecoder decoder(path);
  EXPECT_FALSE(decoder.opened());
  EXPECT_EQ(decoder.message(), "not a PNG file");
  fs::remove_all(dir);
}

TEST(WicStills, PngFolderFramesAreReadInNameOrderAndBrokenFilesNamed) {
  const std::string dir = testing::make_temp_dir();
  base::RgbaFrame first = test_picture(), second = test_picture();
  for (auto& v : second.pixels) v = static_cast<std::uint8_t>(255 - v);
  ASSERT_TRUE(encode::save_image(second, dir + "/frame-2.png").has_value());
  ASSERT_TRUE(encode::save_image(first, dir + "/frame-1.png").has_value());
  auto source = media::PngFolderSource::open(dir, 10);
  ASSERT_TRUE(source.has_value()) << source.error();
  base::RgbaFrame frame;
  for (const base::RgbaFrame* expected : {&first, &second}) {
    const source::FrameRead read = source.value()->read_next(frame);
    ASSERT_TRUE(read.has_frame()) << read.error();
    EXPECT_EQ(frame.width, expected->width);
    EXPECT_EQ(frame.height, expected->height);
    EXPECT_EQ(frame.pixels, expected->pixels);
  }
  EXPECT_TRUE(source.value()->read_next(frame).at_end());
  fs::remove_all(dir);

  // A file that is no PNG: named in the error, the first frame already at opening.
  const std::string broken = testing::make_temp_dir();
  std::ofstream(broken + "/a.png", std::ios::binary) << "not a png at all";
  auto bad = media::PngFolderSource::open(broken, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("a.png: ", 0), 0u) << bad.error();
  fs::remove_all(broken);
}

}  // namespace
}  // namespace velmora::platform
