// The cursor track drawn by render_video: where the camera shows the pointer's hotspot (the
// very pixel of the recording it points at, zoomed or not), at its scale, hidden when idle, and
// not drawn at all without a track or with the cursor turned off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "base/image.hpp"
#include "encode/image_writer.hpp"
#include "studio/video_render.hpp"
#include "support/pixels.hpp"
#include "support/temp_dir.hpp"

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;
using source::ClickPoint;

constexpr std::uint32_t kWidth = 200, kHeight = 150, kFps = 10, kFrames = 30;
// Landmarks of the recording at the two click positions: a green and a blue pixel.
constexpr ClickPoint kFirst{800, 150, 100}, kSecond{1500, 40, 120};

std::string make_recording(const testing::TempDir& dir) {
  const std::string folder = dir.file("frames");
  fs::create_directories(folder);
  base::RgbaFrame f(kWidth, kHeight);
  for (std::size_t p = 0; p < f.pixels.size(); p += 4) {
    f.pixels[p] = f.pixels[p + 1] = f.pixels[p + 2] = 40;
    f.pixels[p + 3] = 255;
  }
  const auto mark = [&](const ClickPoint& c, int channel) {
    std::uint8_t* px = f.at(static_cast<std::uint32_t>(c.x), static_cast<std::uint32_t>(c.y));
    px[0] = px[1] = px[2] = 0;
    px[channel] = 255;
  };
  mark(kFirst, 1);
  mark(kSecond, 2);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%03u.png", i);
    EXPECT_TRUE(encode::save_image(f, folder + name).has_value());
  }
  return folder;
}

// A red ring around a clear hotspot: what lies under the hotspot stays visible through it.
source::CursorTrack ring_track() {
  source::CursorTrack track;
  source::CursorShape ring;
  ring.image = base::RgbaFrame(3, 3);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) {
      std::uint8_t* p = ring.image.at(x, y);
      const bool centre = x == 1 && y == 1;
      p[0] = 255;
      p[3] = centre ? 0 : 255;
    }
  ring.hot_x = ring.hot_y = 1;
  track.shapes.push_back(ring);
  // Glides to the first click, rests, clicks; glides to the second, rests, clicks; rests.
  for (std::uint64_t t = 0; t <= 700; t += 10)
    track.samples.push_back({t, 20 + 130.0f * t / 700, 20 + 80.0f * t / 700, 0});
  for (std::uint64_t t = 1000; t <= 1400; t += 10)
    track.samples.push_back({t, 150 - 110.0f * (t - 1000) / 400, 100 + 20.0f * (t - 1000) / 400, 0});
  return track;
}

// The centroid of the pixels where `channel` stands out of the others, and their extent.
struct Blob {
  double x = 0, y = 0, weight = 0;
  int left = 1 << 30, right = -1;
};
Blob find(const testing::PngImage& png, int channel) {
  Blob b;
  for (std::uint32_t y = 0; y < png.height; ++y)
    for (std::uint32_t x = 0; x < png.width; ++x) {
      const std::uint8_t* p = png.rgba.data() + (std::size_t{y} * png.width + x) * 4;
      const int others = channel == 0 ? std::max(p[1], p[2]) : channel == 1 ? std::max(p[0], p[2]) : std::max(p[0], p[1]);
      const double w = std::max(0, p[channel] - others - 20);
      if (w <= 0) continue;
      b.x += w * (x + 0.5), b.y += w * (y + 0.5), b.weight += w;
      b.left = std::min<int>(b.left, x), b.right = std::max<int>(b.right, x);
    }
  if (b.weight > 0) b.x /= b.weight, b.y /= b.weight;
  return b;
}

testing::PngImage frame(const std::string& folder, std::uint32_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "/frame_%06u.png", i + 1);
  const auto png = testing::read_png(folder + name);
  EXPECT_TRUE(png.ok) << folder << name;
  return png;
}


std::string render(const testing::TempDir& dir, const std::string& name, const overlay::CursorLook& cursor,
                   bool with_track = true, float zoom = 2.0f, std::optional<std::uint64_t> idle_limit_ms = {}) {
  VideoRenderRequest request;
  request.edits.idle_limit_ms = idle_limit_ms;
  request.input = dir.file("frames");
  request.output = dir.file(name) + "/";
  request.fps = kFps;
  request.clicks = {kFirst, kSecond};
  request.look.zoom = zoom;
  request.look.click_style = RenderClickStyle::None;
  // A black canvas: nothing but the cursor is red.
  request.look.background = RenderBackground{RenderBackground::Kind::Colour, {}, {0.0f, 0.0f, 0.0f}, {}};
  request.look.cursor = cursor;
  if (with_track) request.cursor_track = ring_track();
  const auto rendered = render_video(request);
  EXPECT_TRUE(rendered.has_value()) << rendered.error();
  return request.output;
}

TEST(CursorRender, LandsOnEachClickAtItsFrameZoomedAsThePicture) {
  testing::TempDir dir;
  make_recording(dir);
  for (const auto mode : {overlay::CursorMode::Smooth, overlay::CursorMode::Raw}) {
    SCOPED_TRACE(mode == overlay::CursorMode::Smooth ? "smooth" : "raw");
    overlay::CursorLook look;
    look.mode = mode;
    look.scale = 2.0f;
    const std::string out = render(dir, mode == overlay::CursorMode::Smooth ? "smooth" : "raw", look);
    for (const auto& [click, channel] : {std::pair{kFirst, 1}, std::pair{kSecond, 2}}) {
      const auto png = frame(out, static_cast<std::uint32_t>(click.timestamp_ms * kFps / 1000));
      const Blob landmark = find(png, channel);
      const Blob cursor = find(png, 0);
      ASSERT_GT(landmark.weight, 0) << "the recording's pixel at the click shows through the ring";
      ASSERT_GT(cursor.weight, 0);
      EXPECT_NEAR(cursor.x, landmark.x, 1.0) << "click at " << click.timestamp_ms;
      EXPECT_NEAR(cursor.y, landmark.y, 1.0) << "click at " << click.timestamp_ms;
    }
  }
}

TEST(CursorRender, ScalesWithTheCameraAndTheFactorAndHidesWhenIdle) {
  testing::TempDir dir;
  make_recording(dir);
  overlay::CursorLook one;
  overlay::CursorLook three;
  three.scale = 3.0f;
  const std::string a = render(dir, "one", one, true, 1.0f);
  const std::string b = render(dir, "three", three, true, 1.0f);
  const std::string zoomed = render(dir, "zoomed", one, true, 2.0f);
  // Frame 8, the first click: the camera's 2x zoom has arrived in `zoomed`.
  const Blob small = find(frame(a, 8), 0), large = find(frame(b, 8), 0), near = find(frame(zoomed, 8), 0);
  const double base_width = small.right - small.left + 1;
  ASSERT_GT(base_width, 4);
  EXPECT_NEAR((large.right - large.left + 1) / base_width, 3.0, 0.25);
  EXPECT_NEAR((near.right - near.left + 1) / base_width, 2.0, 0.25);

  overlay::CursorLook idle;
  idle.hide_idle_ms = 300;
  const std::string hidden = render(dir, "idle", idle);
  // Still from 700 ms to the click at 800: shown at 900 ms (100 ms after the click), gone from
  // 1500 + 300 + the fade on, back while it glides at 1000 ms.
  EXPECT_GT(find(frame(hidden, 9), 0).weight, 0);
  EXPECT_GT(find(frame(hidden, 10), 0).weight, 0);
  EXPECT_GT(find(frame(hidden, 17), 0).weight, 0);
  EXPECT_EQ(find(frame(hidden, 21), 0).weight, 0);
  EXPECT_EQ(find(frame(hidden, 29), 0).weight, 0);

  // No track, or the cursor turned off: nothing is drawn.
  overlay::CursorLook none;
  none.mode = overlay::CursorMode::None;
  for (const std::string& out : {render(dir, "none", none), render(dir, "untracked", one, false)})
    for (std::uint32_t i : {0u, 8u, 15u}) EXPECT_EQ(find(frame(out, i), 0).weight, 0) << out << " frame " << i;
}

// The recording's picture never changes; the pointer's moves are input all the same, so the
// idle cap shortens only the stretches in which neither it nor a click happens.
TEST(CursorRender, PointerMovesAreInputToTheIdleCap) {
  testing::TempDir dir;
  make_recording(dir);
  const auto frames_in = [](const std::string& folder) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".png";
    return n;
  };
  // Still: 700..800, 800..1000, 1400..1500 and 1500..3000 (capped at 300 ms): 1.8 s are left.
  EXPECT_EQ(frames_in(render(dir, "tracked", {}, true, 2.0f, 300)), 18u);
  // Without the track only the clicks split the stretches: three of 300 ms.
  EXPECT_EQ(frames_in(render(dir, "untracked", {}, false, 2.0f, 300)), 9u);
}

}  // namespace
}  // namespace velmora::studio
