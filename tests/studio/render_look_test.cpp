// The look of users' recordings, measured on rendered pictures: how far the camera is zoomed and
// where it looks; the shadow, the corners and the background around the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>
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
  request.look.click_style = RenderClickStyle::None;  // the ripple would hide the ramps at the click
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
  // Moved by a click offset, a click keeps its own zoom.
  request.output = dir + "/out3/";
  request.look.zoom = 1.0f;
  request.click_zooms = {{request.clicks[1], 2.0f}};
  request.edits.click_offset_ms = -200;
  const auto second_only = render_frames(request);
  ASSERT_EQ(second_only.size(), 17u);
  EXPECT_NEAR(read_view(second_only[8], rect).zoom, 1.0f, 0.02f);
  EXPECT_NEAR(read_view(second_only[14], rect).zoom, 2.0f, 0.04f);
  fs::remove_all(dir);
}

// One frame of a flat picture of the given colour (0xRRGGBB), framed with this look.
testing::PngImage render_one(const std::string& dir, std::uint32_t rgb, const RenderLook& look,
                             RenderAspect aspect = RenderAspect::Wide) {
  static int n = 0;
  const std::string folder = dir + "/flat" + std::to_string(++n);
  fs::create_directories(folder);
  base::RgbaFrame f(kW, kH);
  for (std::size_t p = 0; p < f.pixels.size(); p += 4) {
    f.pixels[p] = static_cast<std::uint8_t>(rgb >> 16);
    f.pixels[p + 1] = static_cast<std::uint8_t>(rgb >> 8);
    f.pixels[p + 2] = static_cast<std::uint8_t>(rgb);
    f.pixels[p + 3] = 255;
  }
  EXPECT_TRUE(encode::save_image(f, folder + "/f0.png").has_value());
  VideoRenderRequest request;
  request.input = folder;
  request.output = dir + "/one" + std::to_string(n) + "/";
  request.look = look;
  request.aspect = aspect;
  const auto frames = render_frames(request);
  EXPECT_EQ(frames.size(), 1u);
  return frames.empty() ? testing::PngImage{} : frames[0];
}

RenderLook on_colour(const char* hex, bool shadow) {
  RenderLook look;
  look.background = background_from_text(hex).value();
  look.shadow = shadow;
  return look;
}

TEST(RenderLook, TheShadowFadesGraduallyAndCoversTheCorners) {
  const std::string dir = testing::make_temp_dir();
  const testing::PngImage img = render_one(dir, 0xffffff, on_colour("#c0c0c0", true));
  ASSERT_EQ(img.width, 1280u);
  const composer::FrameRect rect = composer::fitted_rect(1280, 720, kRenderPadding, kW, kH);
  const std::uint32_t x_mid = rect.x + rect.width / 2, bottom = rect.y + rect.height;
  // Below the window the shadow is dark at first and lightens row by row, without steps.
  EXPECT_LT(px(img, x_mid, bottom)[0], 0xc0 - 60);
  for (std::uint32_t y = bottom; y + 1 < img.height; ++y) {
    const int a = px(img, x_mid, y)[0], b = px(img, x_mid, y + 1)[0];
    EXPECT_GE(b, a) << y;
    EXPECT_LE(b - a, 3) << y;
  }
  // Beside the window too, column by column.
  const std::uint32_t y_mid = rect.y + rect.height / 2;
  for (std::uint32_t x = 0; x + 1 < rect.x; ++x) {
    const int a = px(img, x, y_mid)[0], b = px(img, x + 1, y_mid)[0];
    EXPECT_LE(b, a) << x;
    EXPECT_LE(a - b, 3) << x;
  }
  // In the cut-away corner the shadow goes on: no bright notch against the shadow beside it.
  for (const std::uint32_t x : {rect.x, rect.x + rect.width - 1}) {
    const int corner = px(img, x, bottom - 1)[0];
    const int beside = px(img, x == rect.x ? x - 1 : x + 1, bottom - 1)[0];
    const int below = px(img, x, bottom)[0];
    EXPECT_LT(corner, 0xc0 - 25) << x;
    EXPECT_LE(std::abs(corner - beside), 8) << x;
    EXPECT_LE(std::abs(corner - below), 8) << x;
  }
  // Without the shadow the background is untouched right up to the window.
  const testing::PngImage flat = render_one(dir, 0xffffff, on_colour("#c0c0c0", false));
  EXPECT_EQ(px(flat, x_mid, bottom)[0], 0xc0);
  EXPECT_EQ(px(flat, rect.x, bottom - 1)[0], 0xc0);
  fs::remove_all(dir);
}

TEST(RenderLook, CornersBlendAndALightEdgeOutlinesADarkWindow) {
  const std::string dir = testing::make_temp_dir();
  RenderLook look = on_colour("#000000", false);
  look.corner_radius = 24;
  const testing::PngImage white = render_one(dir, 0xffffff, look);
  const composer::FrameRect rect = composer::fitted_rect(1280, 720, kRenderPadding, kW, kH);
  // Along each corner's arc the pixels take intermediate greys, not just black and white.
  for (const auto& [cx, cy] : {std::pair{rect.x, rect.y}, std::pair{rect.x + rect.width - 24, rect.y + rect.height - 24}}) {
    int between = 0;
    for (std::uint32_t y = cy; y < cy + 24; ++y)
      for (std::uint32_t x = cx; x < cx + 24; ++x) {
        const int v = px(white, x, y)[0];
        between += v > 20 && v < 235;
      }
    EXPECT_GE(between, 24) << cx << "," << cy;
  }
  // The corner's very tip is background, its inside window.
  EXPECT_EQ(px(white, rect.x, rect.y)[0], 0);
  EXPECT_EQ(px(white, rect.x + 24, rect.y + 24)[0], 255);
  // A black window on black: its outermost pixels are lighter than both sides of them.
  const testing::PngImage black = render_one(dir, 0x000000, look);
  const std::uint32_t x_mid = rect.x + rect.width / 2;
  EXPECT_GE(px(black, x_mid, rect.y)[0], 40);
  EXPECT_EQ(px(black, x_mid, rect.y - 1)[0], 0);
  EXPECT_LE(px(black, x_mid, rect.y + 3)[0], 2);
  // A larger padding and radius take effect.
  look.padding = 120;
  const testing::PngImage padded = render_one(dir, 0xffffff, look);
  const composer::FrameRect inner = composer::fitted_rect(1280, 720, 120, kW, kH);
  EXPECT_EQ(px(padded, inner.x - 1, inner.y + 100)[0], 0);
  EXPECT_EQ(px(padded, inner.x + 1, inner.y + 100)[0], 255);
  fs::remove_all(dir);
}

TEST(RenderLook, BackgroundsTakeAThemeAColourOrAPictureThatCovers) {
  const std::string dir = testing::make_temp_dir();
  EXPECT_EQ(background_from_text("tokyodark").value().theme, theme::CanvasTheme::TokyoDark);
  const auto colour = background_from_text("#FF8000").value();
  EXPECT_EQ(colour.kind, RenderBackground::Kind::Colour);
  EXPECT_FLOAT_EQ(colour.colour.g, 128.0f);
  for (const char* bad : {"#ff80", "#ff80001", "#gg8000", "", "nosuchtheme", "/no/such/picture.png"})
    EXPECT_FALSE(background_from_text(bad).has_value()) << bad;
  // A 40x10 picture, left half red and right half blue, covers the 16:9 canvas: its middle is
  // cut to the canvas's shape and scaled up, so the canvas's left edge is red and its right blue.
  base::RgbaFrame pic(40, 10);
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 40; ++x) {
      std::uint8_t* p = pic.at(x, y);
      p[0] = x < 20 ? 255 : 0;
      p[1] = 0;
      p[2] = x < 20 ? 0 : 255;
      p[3] = 255;
    }
  ASSERT_TRUE(encode::save_image(pic, dir + "/back.png").has_value());
  RenderLook look;
  look.shadow = false;
  look.background = background_from_text(dir + "/back.png").value();
  const testing::PngImage img = render_one(dir, 0x808080, look);
  EXPECT_EQ((std::vector<int>{px(img, 2, 2)[0], px(img, 2, 2)[2]}), (std::vector<int>{255, 0}));
  EXPECT_EQ((std::vector<int>{px(img, 1277, 717)[0], px(img, 1277, 717)[2]}), (std::vector<int>{0, 255}));
  // A file that is no picture fails the render and says so.
  { std::ofstream(dir + "/not.png") << "text"; }
  look.background = background_from_text(dir + "/not.png").value();
  VideoRenderRequest request;
  request.input = make_stripe_frames(dir, 1);
  request.output = dir + "/bad/";
  request.look = look;
  const auto failed = render_video(request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().rfind("Failed to read background " + dir + "/not.png: ", 0), 0u) << failed.error();
  EXPECT_FALSE(fs::exists(dir + "/bad"));
  fs::remove_all(dir);
}

TEST(RenderLook, PortraitAndSquareFillTheCanvasAndTheCutFollowsTheClicks) {
  const std::string dir = testing::make_temp_dir();
  // Pixels of the recording (a flat magenta) on the canvas.
  const auto recording_share = [](const testing::PngImage& img) {
    std::size_t n = 0;
    for (std::size_t p = 0; p < img.rgba.size(); p += 4)
      n += img.rgba[p] > 240 && img.rgba[p + 1] < 15 && img.rgba[p + 2] > 240;
    return static_cast<double>(n) / static_cast<double>(img.width * img.height);
  };
  for (const RenderAspect aspect : {RenderAspect::Portrait, RenderAspect::Square}) {
    SCOPED_TRACE(aspect == RenderAspect::Portrait ? "9:16" : "1:1");
    const testing::PngImage filled = render_one(dir, 0xff00ff, RenderLook{}, aspect);
    EXPECT_GE(recording_share(filled), 0.5);
    RenderLook contain;
    contain.fit = RenderFit::Contain;
    // Today's letterbox: the whole 16:9 recording in a strip.
    EXPECT_LT(recording_share(render_one(dir, 0xff00ff, contain, aspect)), aspect == RenderAspect::Portrait ? 0.25 : 0.45);
  }
  // A picture framed as a still takes the same look: the first frame of it as a recording.
  {
    const std::string shot = make_stripe_frames(dir, 1);
    VideoRenderRequest still;
    still.input = shot + "/f000.png";
    still.output = dir + "/still.png";
    still.aspect = RenderAspect::Portrait;
    ASSERT_TRUE(render_video(still).has_value());
    still.input = shot;
    still.output = dir + "/still_frames/";
    const auto frames = render_frames(still);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(testing::read_png(dir + "/still.png").rgba, frames[0].rgba);
  }
  // The cut goes to a click near the right edge and stays there once zoomed out.
  VideoRenderRequest request;
  request.input = make_stripe_frames(dir, 30);
  request.output = dir + "/tall/";
  request.fps = 10;
  request.aspect = RenderAspect::Portrait;
  request.look.click_style = RenderClickStyle::None;
  request.clicks = {{1000, 600.0f, 180.0f}};
  const auto frames = render_frames(request);
  ASSERT_EQ(frames.size(), 30u);
  const composer::FrameRect inner{kRenderPadding, kRenderPadding, 720 - 2 * kRenderPadding, 1280 - 2 * kRenderPadding};
  // Unzoomed the cut shows the full height, so the stripes come at their unzoomed pitch times
  // 1184 / 360 (the cut's scale) against the 16:9 fitted scale of read_view.
  const View start = read_view(frames[0], inner);
  EXPECT_NEAR(start.focus_x, 320.0f, 4.0f);
  const View clicked = read_view(frames[10], inner), after = read_view(frames[29], inner);
  EXPECT_GT(clicked.focus_x, 540.0f);  // as far right as the cut can go
  EXPECT_GT(after.focus_x, 500.0f);
  EXPECT_NEAR(after.zoom, start.zoom, 0.02f);
  EXPECT_NEAR(clicked.zoom / start.zoom, 1.85f, 0.05f);
  fs::remove_all(dir);
}

// A folder of `count` flat pictures of one colour.
std::string make_flat_frames(const std::string& dir, std::uint32_t rgb, int count) {
  const std::string folder = dir + "/flat_" + std::to_string(rgb) + "_" + std::to_string(count);
  fs::create_directories(folder);
  base::RgbaFrame f(kW, kH);
  for (std::size_t p = 0; p < f.pixels.size(); p += 4) {
    f.pixels[p] = static_cast<std::uint8_t>(rgb >> 16);
    f.pixels[p + 1] = static_cast<std::uint8_t>(rgb >> 8);
    f.pixels[p + 2] = static_cast<std::uint8_t>(rgb);
    f.pixels[p + 3] = 255;
  }
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%03d.png", i);
    EXPECT_TRUE(encode::save_image(f, folder + name).has_value());
  }
  return folder;
}

TEST(RenderLook, AClickRipplesOnDarkAndLightContentAndFades) {
  const std::string dir = testing::make_temp_dir();
  const composer::FrameRect rect = composer::fitted_rect(1280, 720, kRenderPadding, kW, kH);
  struct Case {
    std::uint32_t content;
    float zoom;
    float click_x, click_y;
    float canvas_x, canvas_y;  // where the click is on the canvas when it happens
  } cases[] = {
      // Unzoomed the click sits where the fitted recording puts it; zoomed, the camera has
      // arrived on it and it is in the middle of the window.
      {0x000000, 1.0f, 100.0f, 60.0f, rect.x + 100.0f * rect.width / kW, rect.y + 60.0f * rect.height / kH},
      {0xffffff, 1.0f, 500.0f, 300.0f, rect.x + 500.0f * rect.width / kW, rect.y + 300.0f * rect.height / kH},
      {0xffffff, 1.85f, 200.0f, 150.0f, rect.x + rect.width / 2.0f, rect.y + rect.height / 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.content) + " x" + std::to_string(c.zoom));
    VideoRenderRequest request;
    request.input = make_flat_frames(dir, c.content, 10);
    request.output = dir + "/ripple" + std::to_string(c.content) + "_" + std::to_string(static_cast<int>(c.zoom * 100)) + "/";
    request.fps = 10;
    request.look.zoom = c.zoom;
    request.clicks = {{500, c.click_x, c.click_y}};
    const auto frames = render_frames(request);
    ASSERT_EQ(frames.size(), 10u);
    const int content = c.content ? 255 : 0;
    // Pixels inside the window, 60 px around the click, that differ from the flat content: light
    // ones (the ring) and dark ones (its rim), with their centre.
    const auto ripple = [&](const testing::PngImage& img) {
      struct Found {
        int light = 0, dark = 0;
        double cx = 0, cy = 0;
        int n = 0;
      } f;
      for (int y = static_cast<int>(c.canvas_y) - 60; y <= static_cast<int>(c.canvas_y) + 60; ++y)
        for (int x = static_cast<int>(c.canvas_x) - 60; x <= static_cast<int>(c.canvas_x) + 60; ++x) {
          if (x < static_cast<int>(rect.x) + 3 || y < static_cast<int>(rect.y) + 3) continue;
          const int v = px(img, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))[1];
          if (std::abs(v - content) < 12) continue;
          f.light += v - content >= 100;
          f.dark += content - v >= 100;
          f.cx += x + 0.5, f.cy += y + 0.5, ++f.n;
        }
      if (f.n) f.cx /= f.n, f.cy /= f.n;
      return f;
    };
    EXPECT_EQ(ripple(frames[4]).n, 0);
    for (std::size_t i = 6; i <= 8; ++i) {
      const auto f = ripple(frames[i]);
      ASSERT_GT(f.n, 40) << i;
      // White on black shows its white, on white its dark rim, strongly until it fades.
      if (i < 8) {
        EXPECT_GT(content == 0 ? f.light : f.dark, 30) << i;
      }
      EXPECT_NEAR(f.cx, c.canvas_x, 1.5) << i;
      EXPECT_NEAR(f.cy, c.canvas_y, 1.5) << i;
    }
    // Gone after 0.4 s.
    EXPECT_EQ(ripple(frames[9]).n, 0);
  }
  // No mark at all with none.
  VideoRenderRequest request;
  request.input = make_flat_frames(dir, 0x000000, 8);
  request.output = dir + "/none/";
  request.fps = 10;
  request.look.zoom = 1.0f;
  request.look.click_style = RenderClickStyle::None;
  request.clicks = {{500, 320.0f, 180.0f}};
  const auto frames = render_frames(request);
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[6].rgba, frames[0].rgba);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::studio
