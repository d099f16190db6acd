#include "composer/compositor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "capture/synthesis.hpp"
#include "studio/export.hpp"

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
  const studio::CanvasTheme theme = studio::CanvasTheme::SunsetRose;
  const CanvasConfig cfg = studio::canvas_for(theme);
  const RgbaFrame src = capture::synthesize_desktop_frame(15);
  const RgbaFrame out = compose_frame(cfg, src, {640, 360, 1.0f}, std::nullopt);
  ASSERT_EQ(out.width, 1280u);
  ASSERT_EQ(out.height, 720u);
  EXPECT_EQ(px(out, 0, 0), (Px{225, 29, 72, 255}));
  EXPECT_EQ(px(out, 1279, 719), gradient(theme, 1279, 719));
  EXPECT_EQ(px(out, 23, 100), gradient(theme, 23, 100));  // left of the band
  EXPECT_EQ(px(out, 24, 100), darkened(gradient(theme, 24, 100)));
  EXPECT_EQ(px(out, 30, 100), darkened(gradient(theme, 30, 100)));
  EXPECT_EQ(px(out, 47, 100), darkened(gradient(theme, 47, 100)));
  EXPECT_EQ(px(out, 48, 100), px(src, 0, 60));  // first framed column: sidebar grey
  EXPECT_EQ(px(out, 1255, 100), darkened(gradient(theme, 1255, 100)));
  EXPECT_EQ(px(out, 1256, 100), gradient(theme, 1256, 100));
  EXPECT_EQ(px(out, 100, 35), gradient(theme, 100, 35));
  EXPECT_EQ(px(out, 100, 36), darkened(gradient(theme, 100, 36)));
  EXPECT_EQ(px(out, 100, 711), darkened(gradient(theme, 100, 711)));
  EXPECT_EQ(px(out, 100, 712), gradient(theme, 100, 712));
  // The rounded corner keeps the plain gradient, neither shadow nor frame.
  EXPECT_EQ(px(out, 48, 48), gradient(theme, 48, 48));
  EXPECT_EQ(px(out, 1231, 671), gradient(theme, 1231, 671));
  EXPECT_EQ(px(out, 48 + 16, 48), px(src, 17, 0));
  EXPECT_EQ(px(out, 640, 360), px(src, 640, 360));
}

TEST(Compositor, CropFollowsZoomAndStaysInsideTheFrame) {
  const CanvasConfig cfg = studio::canvas_for(studio::CanvasTheme::EmeraldGold);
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
  const CanvasConfig cfg = studio::canvas_for(studio::CanvasTheme::EmeraldGold);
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
  const CanvasConfig cfg = studio::canvas_for(studio::CanvasTheme::TokyoDark);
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

namespace velmora::composer {
namespace {

// The compositing rules written out pixel by pixel, with none of the shortcuts the real
// compositor takes (cached gradient, border-only refresh, repeated rows).
capture::RgbaFrame reference_compose(const CanvasConfig& c, const capture::RgbaFrame& src,
                                     const motion::CameraState& cam, const std::optional<ClickHalo>& halo) {
  const std::uint32_t W = c.width, H = c.height, P = c.padding, iw = W - 2 * P, ih = H - 2 * P;
  const float R = static_cast<float>(c.corner_radius);
  const auto& t = c.colours;
  capture::RgbaFrame out(W, H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const float k = (static_cast<float>(x) / static_cast<float>(W) + static_cast<float>(y) / static_cast<float>(H)) * 0.5f;
      auto ch = [&](float s, float e) { return static_cast<std::uint8_t>(std::clamp(s + (e - s) * k, 0.0f, 255.0f)); };
      std::uint8_t* p = out.at(x, y);
      p[0] = ch(t.start.r, t.end.r);
      p[1] = ch(t.start.g, t.end.g);
      p[2] = ch(t.start.b, t.end.b);
      p[3] = 255;
    }
  const float w = static_cast<float>(src.width), h = static_cast<float>(src.height);
  const float z = std::isnan(cam.zoom) ? 1.0f : std::max(cam.zoom, 1.0f);
  const float cw = std::clamp(w / z, 10.0f, w), chh = std::clamp(h / z, 10.0f, h);
  const float ox = std::fmin(std::fmax(cam.focus_x - cw * 0.5f, 0.0f), std::fmax(w - cw, 0.0f));
  const float oy = std::fmin(std::fmax(cam.focus_y - chh * 0.5f, 0.0f), std::fmax(h - chh, 0.0f));
  for (std::uint32_t y = P - 12; y < std::min(P + ih + 40, H); ++y)
    for (std::uint32_t x = P - 24; x < std::min(P + iw + 24, W); ++x)
      if (x < P || x >= P + iw || y < P || y >= P + ih)
        for (int i = 0; i < 3; ++i) out.at(x, y)[i] = static_cast<std::uint8_t>(static_cast<float>(out.at(x, y)[i]) * 0.55f);
  for (std::uint32_t r = 0; r < ih; ++r)
    for (std::uint32_t k = 0; k < iw; ++k) {
      const float kf = static_cast<float>(k), rf = static_cast<float>(r), iwf = static_cast<float>(iw), ihf = static_cast<float>(ih);
      bool cut = false;
      if (kf < R && rf < R) cut = (R - kf) * (R - kf) + (R - rf) * (R - rf) > R * R;
      else if (kf < R && rf >= ihf - R) cut = (R - kf) * (R - kf) + (rf - (ihf - R)) * (rf - (ihf - R)) > R * R;
      else if (kf >= iwf - R && rf < R) cut = (kf - (iwf - R)) * (kf - (iwf - R)) + (R - rf) * (R - rf) > R * R;
      else if (kf >= iwf - R && rf >= ihf - R) cut = (kf - (iwf - R)) * (kf - (iwf - R)) + (rf - (ihf - R)) * (rf - (ihf - R)) > R * R;
      if (cut) continue;
      const std::uint32_t sr = std::min(saturate_index(rf / ihf * chh + oy), src.height - 1);
      const std::uint32_t sc = std::min(saturate_index(kf / iwf * cw + ox), src.width - 1);
      std::memcpy(out.at(P + k, P + r), src.at(sc, sr), 4);
    }
  if (halo) {
    const float q = halo->radius + 3.0f, inner = std::fmax(halo->radius - 3.0f, 0.0f), outer = q * q;
    for (std::uint32_t y = saturate_index(std::fmax(halo->center_y - q, 0.0f)); y < std::min(saturate_index(halo->center_y + q), H); ++y)
      for (std::uint32_t x = saturate_index(std::fmax(halo->center_x - q, 0.0f)); x < std::min(saturate_index(halo->center_x + q), W); ++x) {
        const float dx = static_cast<float>(x) - halo->center_x, dy = static_cast<float>(y) - halo->center_y;
        const float d = dx * dx + dy * dy;
        if (d >= inner * inner && d <= outer) {
          std::uint8_t* p = out.at(x, y);
          p[0] = static_cast<std::uint8_t>((p[0] + 56) / 2);
          p[1] = static_cast<std::uint8_t>((p[1] + 189) / 2);
          p[2] = static_cast<std::uint8_t>((p[2] + 248) / 2);
        }
      }
  }
  return out;
}

TEST(Compositor, MatchesThePlainRulesPixelForPixel) {
  const capture::RgbaFrame desktop = capture::synthesize_desktop_frame(18);
  const capture::RgbaFrame snapshot = capture::synthesize_snapshot_frame();
  const capture::RgbaFrame coords = coordinate_frame();
  struct Case {
    const capture::RgbaFrame* src;
    motion::CameraState cam;
    std::optional<ClickHalo> halo;
    studio::CanvasTheme theme;
  } cases[] = {
      {&snapshot, {640, 360, 1.0f}, std::nullopt, studio::CanvasTheme::CyberNeon},
      {&desktop, {790, 450, 1.85f}, ClickHalo{790, 450, 33}, studio::CanvasTheme::EmeraldGold},
      {&desktop, {100, 700, 1.3f}, ClickHalo{100, 700, 12}, studio::CanvasTheme::SunsetRose},
      {&coords, {300, 200, 1.6f}, ClickHalo{300, 200, 25}, studio::CanvasTheme::TokyoDark},
      {&coords, {1270, 5, 1.85f}, std::nullopt, studio::CanvasTheme::ObsidianMinimal},
  };
  for (const auto& c : cases) {
    const CanvasConfig cfg = studio::canvas_for(c.theme);
    const Compositor reused(cfg);
    capture::RgbaFrame canvas;
    // Compose into a buffer that already holds another picture, as the render loop does.
    reused.compose_into(canvas, coords, {640, 360, 1.85f}, ClickHalo{640, 360, 30});
    reused.compose_into(canvas, *c.src, c.cam, c.halo);
    const auto expected = reference_compose(cfg, *c.src, c.cam, c.halo);
    EXPECT_EQ(canvas.pixels, expected.pixels) << c.cam.focus_x << "," << c.cam.focus_y << " zoom " << c.cam.zoom;
    EXPECT_EQ(compose_frame(cfg, *c.src, c.cam, c.halo).pixels, expected.pixels);
  }
}

}  // namespace
}  // namespace velmora::composer
