#include "media/picture_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "encode/image_writer.hpp"
#include "media/input_source.hpp"
#include "media/media_test_support.hpp"
#include "support/process.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

class PictureFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velmora::testing::make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // 48x32, left half red, right half blue, opaque but for the PNG's top-left pixel.
  base::RgbaFrame picture() const {
    base::RgbaFrame f(48, 32);
    for (std::uint32_t y = 0; y < f.height; ++y)
      for (std::uint32_t x = 0; x < f.width; ++x) {
        std::uint8_t* p = f.at(x, y);
        p[0] = x < 24 ? 220 : 10;
        p[1] = 20;
        p[2] = x < 24 ? 10 : 230;
        p[3] = 255;
      }
    f.at(0, 0)[3] = 7;
    return f;
  }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string dir_;
};

TEST_F(PictureFile, ReadsPngAsStoredAndJpegOpaqueWhateverTheName) {
  const base::RgbaFrame original = picture();
  ASSERT_TRUE(encode::save_image(original, path("shot.png")).has_value());
  ASSERT_TRUE(encode::save_image(original, path("shot.jpg")).has_value());
  fs::copy_file(path("shot.jpg"), path("really-a-jpeg.png"));

  const auto png = read_picture(path("shot.png"));
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(png.value().width, 48u);
  EXPECT_EQ(png.value().pixels, original.pixels);

  for (const char* name : {"shot.jpg", "really-a-jpeg.png"}) {
    SCOPED_TRACE(name);
    const auto jpeg = read_picture(path(name));
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    ASSERT_EQ(jpeg.value().width, 48u);
    ASSERT_EQ(jpeg.value().height, 32u);
    for (const auto& [x, y] : {std::pair{0u, 0u}, {4u, 30u}, {40u, 3u}, {46u, 31u}}) {
      const std::uint8_t* p = jpeg.value().at(x, y);
      const std::uint8_t* o = original.at(x, y);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], o[k], 24) << x << "," << y;
      EXPECT_EQ(p[3], 255);
    }
  }
}

TEST_F(PictureFile, AsARenderInputAPictureIsOneFrameAtTheStart) {
  const base::RgbaFrame original = picture();
  ASSERT_TRUE(encode::save_image(original, path("shot.png")).has_value());
  auto opened = open_input(path("shot.png"), 15);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  source::FrameSource& source = *opened.value();
  EXPECT_NE(dynamic_cast<StillPictureSource*>(&source), nullptr);
  EXPECT_EQ(source.frame_size().width, 48u);
  EXPECT_EQ(source.frame_count(), std::optional<std::uint64_t>(1));
  base::RgbaFrame frame;
  const auto first = source.read_next(frame);
  ASSERT_TRUE(first.has_frame()) << first.error();
  EXPECT_EQ(first.timestamp_ms(), 0u);
  EXPECT_EQ(frame.pixels, original.pixels);
  EXPECT_TRUE(source.read_next(frame).at_end());

  write("text.jpg", "not a picture");
  const auto refused = open_input(path("text.jpg"), 15);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "it is not a PNG or JPEG picture");
}

TEST_F(PictureFile, FailuresSayWhatIsWrong) {
  ASSERT_TRUE(encode::save_image(picture(), path("good.jpg")).has_value());
  const std::string jpeg = velmora::testing::read_file(path("good.jpg"));
  write("cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  write("text.png", "just some text");
  write("empty.jpg", "");
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"missing.png", "No such file or directory"},
      {"text.png", "it is not a PNG or JPEG picture"},
      {"empty.jpg", "it is not a PNG or JPEG picture"},
      {"cut.jpg", "the file is cut short: it ends before the picture does"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_picture(path(c.name));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST_F(PictureFile, AStillPictureIsAPngOrJpegByNameButNoAnimatedPng) {
  ASSERT_TRUE(encode::save_image(picture(), path("still.png")).has_value());
  const std::string still = velmora::testing::read_file(path("still.png"));
  // The same picture with an animation control chunk after its header: an animated PNG.
  const std::size_t after_ihdr = 8 + 12 + 13;
  write("animated.png", still.substr(0, after_ihdr) + testing::png_chunk("acTL", std::string("\0\0\0\1\0\0\0\0", 8)) +
                            still.substr(after_ihdr));
  fs::create_directory(path("folder.png"));
  const struct {
    std::string name;
    bool still;
  } cases[] = {
      {"still.png", true},     {"missing.JPG", true},  {"missing.jpeg", true}, {"animated.png", false},
      {"folder.png", false},   {"clip.mp4", false},    {"shot.gif", false},    {"png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_still_picture(path(c.name)), c.still) << c.name;
}

}  // namespace
}  // namespace velmora::media
