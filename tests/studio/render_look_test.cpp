// The look of users' recordings, measured on rendered pictures: how far the camera is zoomed and
// where it looks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "composer/compositor.hpp"
#include "encode/image_writer.hpp"
#include "studio/video_render.hpp"
#include "support/pixels.hpp"
#include "support/process.hpp"

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kW = 640, kH = 360;
constexpr std::uint32_t kStripe = 8;  // red: stripes of 8 px; green and blue: ramps along x and y

// A folder of `count` copies of a picture whose scale and position can be read back from any
// part of it once framed.
std::string make_stripe_frames(const std::string& dir, int count) {
  const std::string folder = dir + "/frames" + std::to_string(count);
  fs::create_directories(folder);
  base::RgbaFrame f(kW, kH);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = f.at(x, y);
      p[0] = (x / kStripe) % 2 ? 255 : 0;
      p[1] = static_cast<std::uint8_t>(x * 255 / (kW - 1));
      p[2] = static_cast<std::uint8_t>(y * 255 / (kH - 1));
      p[3] = 255;
    }
  EXPECT_TRUE(encode::save_image(f, folder + "/f000.png").has_value());
  for (int i = 1; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%03d.png", i);
    fs::copy_file(folder + "/f000.png", folder + name);
  }
  return folder;
}

std::vector<testing::PngImage> render_frames(VideoRenderRequest request) {
  const auto result = render_video(request);
  EXPECT_TRUE(result.has_value()) << result.error();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(request.output)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  std::vector<testing::PngImage> frames;
  for (const auto& n : names) frames.push_back(testing::read_png(n));
  return frames;
}

const std::uint8_t* px(const testing::PngImage& img, std::uint32_t x, std::uint32_t y) {
  return &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
}

struct View {
  float zoom = 0;             // source pixels shown per canvas pixel, against the unzoomed framing
  float focus_x = 0, focus_y = 0;  // the source point at the middle of the framed rectangle
};

// Reads the camera off one frame: the stripes' period along the rectangle's middle row gives the
// scale, the ramps at its centre the source point there.
View read_view(const testing::PngImage& img, const composer::FrameRect& rect) {
  const std::uint32_t row = rect.y + rect.height / 2;
  std::vector<float> edges;
  for (std::uint32_t x = rect.x + 4; x + 1 < rect.x + rect.width - 4; ++x) {
    const int a = px(img, x, row)[0], b = px(img, x + 1, row)[0];
    if ((a < 128) != (b < 128)) edges.push_back(static_cast<float>(x) + (128.0f - a) / static_cast<float>(b - a));
  }
  View v;
  if (edges.size() < 3) return v;
  const float period = (edges.back() - edges.front()) / static_cast<float>(edges.size() - 1);
  const float base = static_cast<float>(rect.width) / static_cast<float>(kW);
  v.zoom = period / static_cast<float>(kStripe) / base;
  const std::uint8_t* c = px(img, rect.x + rect.width / 2, row);
  v.focus_x = static_cast<float>(c[1]) * static_cast<float>(kW - 1) / 255.0f;
  v.focus_y = static_cast<float>(c[2]) * static_cast<float>(kH - 1) / 255.0f;
  return v;
}

TEST(RenderLook, TwoClicksApartByLessThanTheHoldPanAtFullZoom) {
  const std::string dir = testing::make_temp_dir();
  VideoRenderRequest request;
  request.input = make_stripe_frames(dir, 34);
  request.output = dir + "/out/";
  request.fps = 10;  // a frame every 100 ms
  request.clicks = {{1000, 200.0f, 150.0f}, {1600, 440.0f, 200.0f}};
  const auto frames = render_frames(request);
  ASSERT_EQ(frames.size(), 34u);
  const composer::FrameRect rect = composer::fitted_rect(1280, 720, kRenderPadding, kW, kH);
  // Unzoomed at the start, zoomed in when the first click happens.
  EXPECT_NEAR(read_view(frames[3], rect).zoom, 1.0f, 0.02f);
  for (std::size_t i = 10; i <= 16; ++i) {
    const View v = read_view(frames[i], rect);
    EXPECT_GE(v.zoom, 1.85f - 0.04f) << "frame " << i;
  }
  const View first = read_view(frames[10], rect), second = read_view(frames[16], rect);
  EXPECT_NEAR(first.focus_x, 200.0f, 4.0f);
  EXPECT_NEAR(first.focus_y, 150.0f, 4.0f);
  EXPECT_NEAR(second.focus_x, 440.0f, 4.0f);
  EXPECT_NEAR(second.focus_y, 200.0f, 4.0f);
  // Still in at the end of the hold, out after the move that follows it.
  EXPECT_GE(read_view(frames[28], rect).zoom, 1.85f - 0.04f);
  EXPECT_NEAR(read_view(frames[33], rect).zoom, 1.0f, 0.02f);

  // --zoom sets the factor; a click's own "zoom" wins over it, and 1 (false) keeps the full view.
  request.input = make_stripe_frames(dir, 17);
  request.output = dir + "/out2/";
  request.look.zoom = 2.5f;
  request.click_zooms = {{request.clicks[1], 1.0f}};
  const auto own = render_frames(request);
  ASSERT_EQ(own.size(), 17u);
  EXPECT_NEAR(read_view(own[10], rect).zoom, 2.5f, 0.05f);
  request.output = dir + "/out3/";
  request.look.zoom = 1.0f;
  request.click_zooms = {{request.clicks[1], 2.0f}};
  const auto second_only = render_frames(request);
  ASSERT_EQ(second_only.size(), 17u);
  EXPECT_NEAR(read_view(second_only[10], rect).zoom, 1.0f, 0.02f);
  EXPECT_NEAR(read_view(second_only[16], rect).zoom, 2.0f, 0.04f);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::studio
