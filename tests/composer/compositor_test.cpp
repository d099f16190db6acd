#include "composer/compositor.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "capture/synthesis.hpp"

namespace velmora::composer {
namespace {

using capture::RgbaFrame;
using Px = std::vector<int>;

Px px(const RgbaFrame& f, std::uint32_t x, std::uint32_t y) {
  const auto* p = f.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Gradient colour exactly as the canvas rule computes it.
Px gradient(studio::CanvasTheme theme, std::uint32_t x, std::uint32_t y) {
  const auto& t = studio::theme_info(theme);
  const float k = (static_cast<float>(x) / 1280.0f + static_cast<float>(y) / 720.0f) * 0.5f;
  auto ch = [&](float s, float e) { return static_cast<int>(std::clamp(s + (e - s) * k, 0.0f, 255.0f)); };
  return {ch(t.start.r, t.end.r), ch(t.start.g, t.end.g), ch(t.start.b, t.end.b), 255};
}

Px darkened(Px p) {
  for (int i = 0; i < 3; ++i) p[i] = static_cast<int>(static_cast<float>(p[i]) * 0.55f);
  return p;
}

// A source whose every pixel names its own coordinates, so the crop can be read back.
RgbaFrame coordinate_frame() {
  RgbaFrame f(1280, 720);
  for (std::uint32_t y = 0; y < 720; ++y)
    for (std::uint32_t x = 0; x < 1280; ++x) {
      auto* p = f.at(x, y);
      p[0] = static_cast<std::uint8_t>(x & 0xFF);
      p[1] = static_cast<std::uint8_t>(x >> 8 | (y >> 8) << 4);
      p[2] = static_cast<std::uint8_t>(y & 0xFF);
      p[3] = 255;
    }
  return f;
}
std::pair<int, int> source_of(const RgbaFrame& canvas, std::uint32_t x, std::uint32_t y) {
  const auto* p = canvas.at(x, y);
  return {p[0] | (p[1] & 0xF) << 8, p[2] | (p[1] >> 4) << 8};
}

TEST(Compositor, GradientShadowAndFramePixels) {
  CanvasConfig cfg;
  cfg.theme = studio::CanvasTheme::SunsetRose;
  const RgbaFrame src = capture::synthesize_desktop_frame(15);
  const RgbaFrame out = compose_frame(cfg, src, {640, 360, 1.0f}, std::nullopt);
  ASSERT_EQ(out.width, 1280u);
  ASSERT_EQ(out.height, 720u);
  EXPECT_EQ(px(out, 0, 0), (Px{225, 29, 72, 255}));
  EXPECT_EQ(px(out, 1279, 719), gradient(cfg.theme, 1279, 719));
  EXPECT_EQ(px(out, 23, 100), gradient(cfg.theme, 23, 100));  // left of the band
  EXPECT_EQ(px(out, 24, 100), darkened(gradient(cfg.theme, 24, 100)));
  EXPECT_EQ(px(out, 30, 100), darkened(gradient(cfg.theme, 30, 100)));
  EXPECT_EQ(px(out, 47, 100), darkened(gradient(cfg.theme, 47, 100)));
  EXPECT_EQ(px(out, 48, 100), px(src, 0, 60));  // first framed column: sidebar grey
  EXPECT_EQ(px(out, 1255, 100), darkened(gradient(cfg.theme, 1255, 100)));
  EXPECT_EQ(px(out, 1256, 100), gradient(cfg.theme, 1256, 100));
  EXPECT_EQ(px(out, 100, 35), gradient(cfg.theme, 100, 35));
  EXPECT_EQ(px(out, 100, 36), darkened(gradient(cfg.theme, 100, 36)));
  EXPECT_EQ(px(out, 100, 711), darkened(gradient(cfg.theme, 100, 711)));
  EXPECT_EQ(px(out, 100, 712), gradient(cfg.theme, 100, 712));
  // The rounded corner keeps the plain gradient, neither shadow nor frame.
  EXPECT_EQ(px(out, 48, 48), gradient(cfg.theme, 48, 48));
  EXPECT_EQ(px(out, 1231, 671), gradient(cfg.theme, 1231, 671));
  EXPECT_EQ(px(out, 48 + 16, 48), px(src, 17, 0));
  EXPECT_EQ(px(out, 640, 360), px(src, 640, 360));
}

TEST(Compositor, CropFollowsZoomAndStaysInsideTheFrame) {
  CanvasConfig cfg;
  const RgbaFrame src = coordinate_frame();
  // Zoom 1 at the centre shows the whole frame.
  const RgbaFrame whole = compose_frame(cfg, src, {640, 360, 1.0f}, std::nullopt);
  EXPECT_EQ(source_of(whole, 48 + 100, 48 + 16), std::make_pair(108, 18));
  EXPECT_EQ(source_of(whole, 48 + 1183, 48 + 300), std::make_pair(1278, 346));
  // Zoom 1.85 crops about 691.9 x 389.2 around the focus.
  const RgbaFrame zoomed = compose_frame(cfg, src, {640, 360, 1.85f}, std::nullopt);
  const float cw = 1280.0f / 1.85f, ch = 720.0f / 1.85f;
  EXPECT_NEAR(cw, 691.9f, 0.05f);
  EXPECT_NEAR(ch, 389.2f, 0.05f);
  const auto first = source_of(zoomed, 48 + 20, 48 + 20);
  EXPECT_EQ(first.first, static_cast<int>(20.0f / 1184.0f * cw + (640.0f - cw * 0.5f)));
  EXPECT_EQ(first.second, static_cast<int>(20.0f / 624.0f * ch + (360.0f - ch * 0.5f)));
  // A focus in the corner shifts the crop to the frame's edge instead of centring on it.
  const RgbaFrame corner = compose_frame(cfg, src, {5, 5, 1.85f}, std::nullopt);
  EXPECT_EQ(source_of(corner, 48 + 20, 48 + 20), std::make_pair(static_cast<int>(20.0f / 1184.0f * cw),
                                                                   static_cast<int>(20.0f / 624.0f * ch)));
  const RgbaFrame far = compose_frame(cfg, src, {1e9f, -1e9f, 1.85f}, std::nullopt);
  EXPECT_EQ(source_of(far, 48 + 1183, 48 + 20).first, 1279);
  EXPECT_EQ(source_of(far, 48 + 1183, 48 + 20).second, static_cast<int>(20.0f / 624.0f * ch));
  // Zoom below 1, or not a number, behaves like 1.
  EXPECT_EQ(compose_frame(cfg, src, {640, 360, 0.5f}, std::nullopt).pixels, whole.pixels);
  EXPECT_EQ(compose_frame(cfg, src, {640, 360, std::nanf("")}, std::nullopt).pixels, whole.pixels);
}

TEST(Compositor, HaloRingIsBlendedAndClipped) {
  CanvasConfig cfg;
  const RgbaFrame src = capture::synthesize_desktop_frame(15);
  const RgbaFrame plain = compose_frame(cfg, src, {640, 360, 1.0f}, std::nullopt);
  const RgbaFrame ring = compose_frame(cfg, src, {640, 360, 1.0f}, ClickHalo{400, 300, 25});
  auto blended = [](Px p) {
    p[0] = (p[0] + 56) / 2;
    p[1] = (p[1] + 189) / 2;
    p[2] = (p[2] + 248) / 2;
    return p;
  };
  EXPECT_EQ(px(ring, 425, 300), blended(px(plain, 425, 300)));  // on the ring
  EXPECT_EQ(px(ring, 372, 300), blended(px(plain, 372, 300)));  // outer edge, inclusive
  EXPECT_EQ(px(ring, 428, 300), px(plain, 428, 300));           // the column range ends before cx + Q
  EXPECT_EQ(px(ring, 422, 300), blended(px(plain, 422, 300)));  // inner edge, inclusive
  EXPECT_EQ(px(ring, 429, 300), px(plain, 429, 300));
  EXPECT_EQ(px(ring, 421, 300), px(plain, 421, 300));
  EXPECT_EQ(px(ring, 400, 300), px(plain, 400, 300));  // the centre stays clear

  // Near the canvas corner the ring is clipped, never written outside.
  const RgbaFrame clipped = compose_frame(cfg, src, {640, 360, 1.0f}, ClickHalo{5, 5, 12});
  EXPECT_EQ(px(clipped, 5 + 12, 5), blended(px(plain, 17, 5)));
  EXPECT_EQ(px(clipped, 0, 0), px(plain, 0, 0));
  const RgbaFrame outside = compose_frame(cfg, src, {640, 360, 1.0f}, ClickHalo{-500, -500, 10});
  EXPECT_EQ(outside.pixels, plain.pixels);
}

TEST(Compositor, SaturatingIndexConversion) {
  EXPECT_EQ(saturate_index(-3.5f), 0u);
  EXPECT_EQ(saturate_index(std::nanf("")), 0u);
  EXPECT_EQ(saturate_index(7.9f), 7u);
  EXPECT_EQ(saturate_index(1e20f), 0xFFFFFFFFu);
}

TEST(Compositor, ReusedGradientGivesTheSamePicture) {
  CanvasConfig cfg;
  cfg.theme = studio::CanvasTheme::TokyoDark;
  const Compositor reused(cfg);
  const RgbaFrame src = capture::synthesize_desktop_frame(17);
  for (float zoom : {1.0f, 1.4f, 1.85f}) {
    const motion::CameraState cam{790, 450, zoom};
    EXPECT_EQ(reused.compose(src, cam, ClickHalo{790, 450, 15}).pixels,
              compose_frame(cfg, src, cam, ClickHalo{790, 450, 15}).pixels);
  }
}

}  // namespace
}  // namespace velmora::composer
