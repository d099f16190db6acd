#include "composer/compositor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "source/synthesis.hpp"
#include "studio/render.hpp"

namespace velmora::composer {
namespace {

using base::RgbaFrame;
using Px = std::vector<int>;

Px px(const RgbaFrame& f, std::uint32_t x, std::uint32_t y) {
  const auto* p = f.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Gradient colour exactly as the canvas rule computes it.
Px gradient(theme::CanvasTheme theme, std::uint32_t x, std::uint32_t y) {
  const auto& t = theme::theme_info(theme);
  const float k = (static_cast<float>(x) / 1280.0f + static_cast<float>(y) / 720.0f) * 0.5f;
  auto ch = [&](float s, float e) { return static_cast<int>(std::clamp(s + (e - s) * k, 0.0f, 255.0f)); };
  return {ch(t.start.r, t.end.r), ch(t.start.g, t.end.g), ch(t.start.b, t.end.b), 255};
}

Px darkened(Px p) {
  for (int i = 0; i < 3; ++i) p[i] = static_cast<int>(static_cast<float>(p[i]) * 0.55f);
  return p;
}

// A source whose every pixel names its own coordinates, so the crop can be read back.
RgbaFrame coordinate_frame(std::uint32_t width = 1280, std::uint32_t height = 720) {
  RgbaFrame f(width, height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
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
  const theme::CanvasTheme theme = theme::CanvasTheme::SunsetRose;
  const CanvasConfig cfg = studio::canvas_for(theme);
  const RgbaFrame src = source::synthesize_desktop_frame(15);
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
  const CanvasConfig cfg = studio::canvas_for(theme::CanvasTheme::EmeraldGold);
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
  const RgbaFrame far_away = compose_frame(cfg, src, {1e9f, -1e9f, 1.85f}, std::nullopt);
  EXPECT_EQ(source_of(far_away, 48 + 1183, 48 + 20).first, 1279);
  EXPECT_EQ(source_of(far_away, 48 + 1183, 48 + 20).second, static_cast<int>(20.0f / 624.0f * ch));
  // Zoom below 1, or not a number, behaves like 1.
  EXPECT_EQ(compose_frame(cfg, src, {640, 360, 0.5f}, std::nullopt).pixels, whole.pixels);
  EXPECT_EQ(compose_frame(cfg, src, {640, 360, std::nanf("")}, std::nullopt).pixels, whole.pixels);
}

TEST(Compositor, HaloRingIsBlendedAndClipped) {
  const CanvasConfig cfg = studio::canvas_for(theme::CanvasTheme::EmeraldGold);
  const RgbaFrame src = source::synthesize_desktop_frame(15);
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
  const CanvasConfig cfg = studio::canvas_for(theme::CanvasTheme::TokyoDark);
  const Compositor reused(cfg);
  const RgbaFrame src = source::synthesize_desktop_frame(17);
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
// `rect` is where the recording goes: the padded area, or the fitted rect of a recording.
base::RgbaFrame reference_compose(const CanvasConfig& c, const FrameRect& rect, const base::RgbaFrame& src,
                                  const motion::CameraState& cam, const std::optional<ClickHalo>& halo) {
  const std::uint32_t W = c.width, H = c.height, X = rect.x, Y = rect.y, iw = rect.width, ih = rect.height;
  const float R = static_cast<float>(c.corner_radius);
  const auto& t = c.colours;
  base::RgbaFrame out(W, H);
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
  for (std::uint32_t y = Y - 12; y < std::min(Y + ih + 40, H); ++y)
    for (std::uint32_t x = X - 24; x < std::min(X + iw + 24, W); ++x)
      if (x < X || x >= X + iw || y < Y || y >= Y + ih)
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
      std::memcpy(out.at(X + k, Y + r), src.at(sc, sr), 4);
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
  const base::RgbaFrame desktop = source::synthesize_desktop_frame(18);
  const base::RgbaFrame snapshot = source::synthesize_snapshot_frame();
  const base::RgbaFrame coords = coordinate_frame();
  struct Case {
    const base::RgbaFrame* src;
    motion::CameraState cam;
    std::optional<ClickHalo> halo;
    theme::CanvasTheme theme;
  } cases[] = {
      {&snapshot, {640, 360, 1.0f}, std::nullopt, theme::CanvasTheme::CyberNeon},
      {&desktop, {790, 450, 1.85f}, ClickHalo{790, 450, 33}, theme::CanvasTheme::EmeraldGold},
      {&desktop, {100, 700, 1.3f}, ClickHalo{100, 700, 12}, theme::CanvasTheme::SunsetRose},
      {&coords, {300, 200, 1.6f}, ClickHalo{300, 200, 25}, theme::CanvasTheme::TokyoDark},
      {&coords, {1270, 5, 1.85f}, std::nullopt, theme::CanvasTheme::ObsidianMinimal},
  };
  for (const auto& c : cases) {
    const CanvasConfig cfg = studio::canvas_for(c.theme);
    const Compositor reused(cfg);
    base::RgbaFrame canvas;
    // Compose into a buffer that already holds another picture, as the render loop does.
    reused.compose_into(canvas, coords, {640, 360, 1.85f}, ClickHalo{640, 360, 30});
    reused.compose_into(canvas, *c.src, c.cam, c.halo);
    const FrameRect padded{cfg.padding, cfg.padding, cfg.width - 2 * cfg.padding, cfg.height - 2 * cfg.padding};
    const auto expected = reference_compose(cfg, padded, *c.src, c.cam, c.halo);
    EXPECT_EQ(canvas.pixels, expected.pixels) << c.cam.focus_x << "," << c.cam.focus_y << " zoom " << c.cam.zoom;
    EXPECT_EQ(compose_frame(cfg, *c.src, c.cam, c.halo).pixels, expected.pixels);
  }
}

}  // namespace
}  // namespace velmora::composer

namespace velmora::composer {
namespace {

struct Canvas {
  std::uint32_t width, height;
};
constexpr Canvas kLandscape{1280, 720}, kSquare{720, 720}, kPortrait{720, 1280};

CanvasConfig fitted_canvas(Canvas size, ScaleFilter filter = ScaleFilter::Nearest) {
  CanvasConfig cfg = studio::canvas_for(theme::CanvasTheme::CyberNeon);
  cfg.width = size.width;
  cfg.height = size.height;
  cfg.framing = Framing::FitAspect;
  cfg.filter = filter;
  return cfg;
}

RgbaFrame flat_frame(std::uint32_t w, std::uint32_t h, Px colour) {
  RgbaFrame f(w, h);
  for (std::size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = static_cast<std::uint8_t>(colour[i % 4]);
  return f;
}

TEST(FittedRect, KeepsTheAspectCentredInsideThePadding) {
  // Padded areas: 1184 x 624, 624 x 624, 624 x 1184.
  struct Case {
    std::uint32_t sw, sh;
    Canvas canvas;
    FrameRect expected;
  } cases[] = {
      {1920, 1080, kLandscape, {85, 48, 1109, 624}}, {1920, 1080, kSquare, {48, 184, 624, 351}},
      {1920, 1080, kPortrait, {48, 464, 624, 351}},  {1080, 1920, kLandscape, {464, 48, 351, 624}},
      {1080, 1920, kSquare, {184, 48, 351, 624}},    {1080, 1920, kPortrait, {48, 85, 624, 1109}},
      {1000, 1000, kLandscape, {328, 48, 624, 624}}, {1000, 1000, kSquare, {48, 48, 624, 624}},
      {1000, 1000, kPortrait, {48, 328, 624, 624}},  {2560, 1080, kLandscape, {48, 110, 1184, 500}},
      {2560, 1080, kSquare, {48, 228, 624, 263}},    {2560, 1080, kPortrait, {48, 508, 624, 263}},
      {800, 600, kLandscape, {224, 48, 832, 624}},   {800, 600, kSquare, {48, 126, 624, 468}},
      {800, 600, kPortrait, {48, 406, 624, 468}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " on " + std::to_string(c.canvas.width) +
                 "x" + std::to_string(c.canvas.height));
    const FrameRect r = fitted_rect(c.canvas.width, c.canvas.height, 48, c.sw, c.sh);
    EXPECT_EQ(r, c.expected);
    const std::uint32_t aw = c.canvas.width - 96, ah = c.canvas.height - 96;
    // One side fills the padded area, the other is the source's aspect to the nearest pixel.
    EXPECT_TRUE(r.width == aw || r.height == ah);
    if (r.width == aw)
      EXPECT_LE(std::abs(static_cast<double>(r.height) - static_cast<double>(r.width) * c.sh / c.sw), 0.5);
    else
      EXPECT_LE(std::abs(static_cast<double>(r.width) - static_cast<double>(r.height) * c.sw / c.sh), 0.5);
    // Centred, the odd pixel going right or down, and inside the padding.
    EXPECT_EQ(r.x - 48, (aw - r.width) / 2);
    EXPECT_EQ(r.y - 48, (ah - r.height) / 2);
    EXPECT_LE(r.x + r.width, c.canvas.width - 48);
    EXPECT_LE(r.y + r.height, c.canvas.height - 48);
    // The compositor frames a fitting canvas in that rect.
    EXPECT_EQ(Compositor(fitted_canvas(c.canvas)).frame_rect(c.sw, c.sh), c.expected);
  }
  // No room left inside the padding, or nothing to frame.
  EXPECT_EQ(fitted_rect(96, 720, 48, 1920, 1080), FrameRect{});
  EXPECT_EQ(fitted_rect(1280, 720, 48, 0, 1080), FrameRect{});
  // The synthetic pipeline's canvas keeps filling the whole padded area.
  EXPECT_EQ(Compositor(studio::canvas_for(theme::CanvasTheme::EmeraldGold)).frame_rect(1920, 1080),
            (FrameRect{48, 48, 1184, 624}));
}

TEST(FittedRect, ShadowBandAndCornersFollowTheRect) {
  // 1920 x 1080 on the portrait canvas: the rect is 624 x 351 at (48, 464).
  const CanvasConfig cfg = fitted_canvas(kPortrait);
  const RgbaFrame src = flat_frame(1920, 1080, {200, 100, 50, 255});
  const RgbaFrame out = compose_frame(cfg, src, {960, 540, 1.0f}, std::nullopt);
  ASSERT_EQ(out.width, 720u);
  ASSERT_EQ(out.height, 1280u);
  auto background = [&](std::uint32_t x, std::uint32_t y) {
    // The gradient of a canvas this size, as the plain rule computes it.
    const float k = (static_cast<float>(x) / 720.0f + static_cast<float>(y) / 1280.0f) * 0.5f;
    auto ch = [&](float s, float e) { return static_cast<int>(std::clamp(s + (e - s) * k, 0.0f, 255.0f)); };
    const auto& t = cfg.colours;
    return Px{ch(t.start.r, t.end.r), ch(t.start.g, t.end.g), ch(t.start.b, t.end.b), 255};
  };
  const Px frame{200, 100, 50, 255};
  const std::uint32_t mid_y = 464 + 175;
  EXPECT_EQ(px(out, 23, mid_y), background(23, mid_y));
  EXPECT_EQ(px(out, 24, mid_y), darkened(background(24, mid_y)));
  EXPECT_EQ(px(out, 48, mid_y), frame);
  EXPECT_EQ(px(out, 671, mid_y), frame);
  EXPECT_EQ(px(out, 695, mid_y), darkened(background(695, mid_y)));
  EXPECT_EQ(px(out, 696, mid_y), background(696, mid_y));
  EXPECT_EQ(px(out, 300, 451), background(300, 451));  // 13 above the rect
  EXPECT_EQ(px(out, 300, 452), darkened(background(300, 452)));
  EXPECT_EQ(px(out, 300, 464), frame);
  EXPECT_EQ(px(out, 300, 814), frame);                   // the rect's last row
  EXPECT_EQ(px(out, 300, 854), darkened(background(300, 854)));  // 40 below
  EXPECT_EQ(px(out, 300, 855), background(300, 855));
  EXPECT_EQ(px(out, 300, 200), background(300, 200));  // far above: the padded area left empty
  // Corners are cut relative to the rect, showing the plain gradient.
  EXPECT_EQ(px(out, 48, 464), background(48, 464));
  EXPECT_EQ(px(out, 671, 814), background(671, 814));
  EXPECT_EQ(px(out, 48 + 16, 464), frame);
  EXPECT_EQ(px(out, 48, 464 + 16), frame);
}

TEST(FittedRect, MatchesThePlainRulesAroundTheFittedRect) {
  const RgbaFrame wide = coordinate_frame(1920, 1080);
  const RgbaFrame tall = coordinate_frame(1080, 1920);
  const RgbaFrame square = coordinate_frame(1000, 1000);
  struct Case {
    const RgbaFrame* src;
    Canvas canvas;
    motion::CameraState cam;
    std::optional<ClickHalo> halo;
  } cases[] = {
      {&wide, kPortrait, {960, 540, 1.0f}, std::nullopt},
      {&wide, kSquare, {1800, 100, 1.85f}, ClickHalo{360, 360, 20}},
      {&tall, kLandscape, {540, 960, 1.4f}, ClickHalo{640, 100, 30}},
      {&square, kPortrait, {10, 990, 1.6f}, std::nullopt},
  };
  for (const auto& c : cases) {
    const CanvasConfig cfg = fitted_canvas(c.canvas);
    const Compositor compositor(cfg);
    RgbaFrame canvas;
    // A buffer still holding a picture framed in another rect.
    compositor.compose_into(canvas, coordinate_frame(2560, 1080), {1280, 540, 1.0f}, ClickHalo{300, 300, 30});
    compositor.compose_into(canvas, *c.src, c.cam, c.halo);
    const FrameRect rect = fitted_rect(cfg.width, cfg.height, 48, c.src->width, c.src->height);
    EXPECT_EQ(canvas.pixels, reference_compose(cfg, rect, *c.src, c.cam, c.halo).pixels)
        << c.src->width << "x" << c.src->height << " on " << cfg.width << "x" << cfg.height;
  }
}

TEST(SmoothScale, FlatColourStaysExact) {
  const Px colour{37, 201, 90, 255};
  struct Case {
    std::uint32_t sw, sh, tw, th;
    CropWindow crop;
  } cases[] = {
      {1920, 1080, 1184, 666, {0, 0, 1920, 1080}},        // shrink both ways
      {300, 200, 1184, 624, {0, 0, 300, 200}},             // enlarge both ways
      {1280, 720, 1184, 624, {212.5f, 98.3f, 691.9f, 389.2f}},  // a zoomed, fractional crop
      {640, 2000, 900, 500, {0, 0, 640, 2000}},            // enlarge across, shrink down
  };
  for (const auto& c : cases) {
    const RgbaFrame src = flat_frame(c.sw, c.sh, colour);
    RgbaFrame dst(c.tw, c.th);
    scale_into(src, c.crop, dst, {0, 0, c.tw, c.th}, ScaleFilter::Smooth);
    EXPECT_EQ(dst.pixels, flat_frame(c.tw, c.th, colour).pixels) << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th;
  }
}

TEST(SmoothScale, HalvingACheckerboardGivesItsMeanGrey) {
  RgbaFrame src(64, 64);
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      const std::uint8_t v = (x + y) % 2 ? 255 : 0;
      std::memcpy(src.at(x, y), std::array<std::uint8_t, 4>{v, v, v, 255}.data(), 4);
    }
  RgbaFrame dst(32, 32);
  scale_into(src, {0, 0, 64, 64}, dst, {0, 0, 32, 32}, ScaleFilter::Smooth);
  // 127.5 rounds to nearest, half up.
  EXPECT_EQ(dst.pixels, flat_frame(32, 32, {128, 128, 128, 255}).pixels);
}

TEST(SmoothScale, ShrinkingAThinLineKeepsItsEnergy) {
  // A 1-pixel white line on black, shrunk by 5/3: whatever its position, the output carries the
  // same light per unit of length, 255 x 180 / 300 = 153, give or take the rounding of the two
  // output pixels it falls on.
  for (std::uint32_t line : {0u, 1u, 2u, 7u, 150u, 151u, 152u, 298u, 299u}) {
    RgbaFrame across = flat_frame(300, 12, {0, 0, 0, 255});
    RgbaFrame down = flat_frame(12, 300, {0, 0, 0, 255});
    for (std::uint32_t i = 0; i < 12; ++i) {
      std::memset(across.at(line, i), 255, 3);
      std::memset(down.at(i, line), 255, 3);
    }
    RgbaFrame across_out(180, 12), down_out(12, 180);
    scale_into(across, {0, 0, 300, 12}, across_out, {0, 0, 180, 12}, ScaleFilter::Smooth);
    scale_into(down, {0, 0, 12, 300}, down_out, {0, 0, 12, 180}, ScaleFilter::Smooth);
    for (std::uint32_t i = 0; i < 12; ++i) {
      int row_sum = 0, column_sum = 0;
      for (std::uint32_t k = 0; k < 180; ++k) {
        row_sum += across_out.at(k, i)[0];
        column_sum += down_out.at(i, k)[0];
      }
      EXPECT_NEAR(row_sum, 153, 1) << "line at column " << line;
      EXPECT_NEAR(column_sum, 153, 1) << "line at row " << line;
    }
  }
}

TEST(SmoothScale, EnlargingIsBilinearThroughPixelCentres) {
  // Red rises from left to right, blue from top to bottom.
  RgbaFrame src(2, 2);
  const std::uint8_t corners[2][2][4] = {{{0, 9, 0, 255}, {255, 9, 0, 255}}, {{0, 9, 255, 255}, {255, 9, 255, 255}}};
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x) std::memcpy(src.at(x, y), corners[y][x], 4);
  RgbaFrame dst(4, 4);
  scale_into(src, {0, 0, 2, 2}, dst, {0, 0, 4, 4}, ScaleFilter::Smooth);
  // Output centres fall on source positions -0.25, 0.25, 0.75, 1.25; the outer ones clamp.
  const int ramp[4] = {0, 64, 191, 255};
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(px(dst, x, y), (Px{ramp[x], 9, ramp[y], 255})) << x << "," << y;

  // At the same size a whole-pixel crop is copied unchanged.
  const RgbaFrame coords = coordinate_frame(300, 200);
  RgbaFrame same(200, 100);
  scale_into(coords, {40, 60, 200, 100}, same, {0, 0, 200, 100}, ScaleFilter::Smooth);
  for (std::uint32_t y = 0; y < 100; y += 9)
    for (std::uint32_t x = 0; x < 200; x += 7) EXPECT_EQ(px(same, x, y), px(coords, 40 + x, 60 + y));
}

TEST(SmoothScale, WritesNothingOutsideTheRectOrItsSpans) {
  const Px marker{7, 7, 7, 7};
  const RgbaFrame src = coordinate_frame(1920, 1080);
  const FrameRect rect{30, 20, 100, 60};
  std::vector<RowSpan> spans(60, RowSpan{0, 100});
  spans[0] = {10, 90};
  spans[59] = {3, 4};
  // A picture already at the rect's size, shown whole, is copied: pixel for pixel, in the spans.
  const RgbaFrame fitted = coordinate_frame(100, 60);
  struct Case {
    const RgbaFrame& picture;
    CropWindow crop;
  } cases[] = {{src, {0, 0, 1920, 1080}}, {src, {5, 5, 40, 30}}, {fitted, {0, 0, 100, 60}}};  // shrink, enlarge, copy
  for (const Case& c : cases) {
    const bool copied = &c.picture == &fitted;
    for (const ScaleFilter filter : {ScaleFilter::Smooth, ScaleFilter::Nearest}) {
      if (!copied && filter == ScaleFilter::Nearest) continue;
      for (const bool with_spans : {false, true}) {
        RgbaFrame dst = flat_frame(160, 100, marker);
        scale_into(c.picture, c.crop, dst, rect, filter,
                   with_spans ? std::span<const RowSpan>(spans) : std::span<const RowSpan>());
        for (std::uint32_t y = 0; y < 100; ++y)
          for (std::uint32_t x = 0; x < 160; ++x) {
            const bool in_rect = x >= 30 && x < 130 && y >= 20 && y < 80;
            const bool written =
                in_rect && (!with_spans || (x - 30 >= spans[y - 20].first && x - 30 < spans[y - 20].last));
            if (!written) ASSERT_EQ(px(dst, x, y), marker) << x << "," << y;
            else if (copied) ASSERT_EQ(px(dst, x, y), px(fitted, x - 30, y - 20)) << x << "," << y;
            else ASSERT_NE(px(dst, x, y), marker) << x << "," << y;
          }
      }
    }
  }
  // On the canvas, Smooth and Nearest differ only inside the framed picture.
  const CanvasConfig nearest = fitted_canvas(kSquare);
  const CanvasConfig smooth = fitted_canvas(kSquare, ScaleFilter::Smooth);
  const motion::CameraState cam{900, 500, 1.3f};
  const RgbaFrame a = compose_frame(nearest, src, cam, std::nullopt);
  const RgbaFrame b = compose_frame(smooth, src, cam, std::nullopt);
  const FrameRect framed = fitted_rect(720, 720, 48, 1920, 1080);
  int differing_inside = 0;
  for (std::uint32_t y = 0; y < 720; ++y)
    for (std::uint32_t x = 0; x < 720; ++x) {
      const bool inside = x >= framed.x && x < framed.x + framed.width && y >= framed.y && y < framed.y + framed.height;
      if (!inside) ASSERT_EQ(px(a, x, y), px(b, x, y)) << x << "," << y;
      else differing_inside += px(a, x, y) != px(b, x, y);
    }
  EXPECT_GT(differing_inside, 0);
  EXPECT_EQ(px(b, framed.x, framed.y), px(a, framed.x, framed.y));  // the cut corner
}

TEST(SmoothScale, ThreadCountDoesNotChangeTheBytes) {
  // Noise, so that every output pixel depends on its own taps.
  RgbaFrame src = flat_frame(1920, 1080, Px{0, 0, 0, 255});
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < src.pixels.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    if (i % 4 != 3) src.pixels[i] = static_cast<std::uint8_t>(seed >> 24);
  }
  std::vector<RowSpan> spans(300, RowSpan{0, 500});
  for (std::size_t r = 0; r < spans.size(); r += 7) spans[r] = {static_cast<std::uint32_t>(r % 50), 480};
  struct Case {
    const char* name;
    CropWindow crop;
    FrameRect rect;
    bool with_spans;
  } cases[] = {
      {"the whole picture shrunk to 720p", {0, 0, 1920, 1080}, {0, 0, 1280, 720}, false},
      {"a zoomed window enlarged, off the left edge", {613.4f, 200.7f, 480.2f, 270.1f}, {40, 30, 1000, 563}, false},
      {"rows with spans", {100, 50, 1500, 900}, {10, 10, 500, 300}, true},
      {"fewer rows than threads", {0, 0, 1920, 1080}, {0, 0, 640, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const RowSpan> rows =
        c.with_spans ? std::span<const RowSpan>(spans) : std::span<const RowSpan>();
    RgbaFrame one = flat_frame(1280, 720, Px{7, 7, 7, 7});
    scale_smooth_threads(src, c.crop, one, c.rect, 1, rows);
    for (unsigned threads : {2u, 3u, 4u, 7u, 1000u}) {
      RgbaFrame many = flat_frame(1280, 720, Px{7, 7, 7, 7});
      scale_smooth_threads(src, c.crop, many, c.rect, threads, rows);
      EXPECT_TRUE(many.pixels == one.pixels) << threads << " threads";
    }
    // scale_into picks its own count and gives the same bytes.
    RgbaFrame picked = flat_frame(1280, 720, Px{7, 7, 7, 7});
    scale_into(src, c.crop, picked, c.rect, ScaleFilter::Smooth, rows);
    EXPECT_TRUE(picked.pixels == one.pixels);
  }
}

// The footprint holds every source pixel the result depends on: the pixels outside it can be
// anything. It is no larger than the crop and the taps' reach, so a zoomed camera needs only a
// part of the source.
TEST(SmoothScale, PixelsOutsideTheFootprintDoNotChangeTheResult) {
  RgbaFrame src = flat_frame(1920, 1080, Px{0, 0, 0, 255});
  std::uint32_t seed = 99;
  for (std::size_t i = 0; i < src.pixels.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    src.pixels[i] = static_cast<std::uint8_t>(seed >> 24);
  }
  struct Case {
    const char* name;
    CropWindow crop;
    FrameRect rect;
  } cases[] = {
      {"the whole picture shrunk", {0, 0, 1920, 1080}, {0, 0, 1280, 720}},
      {"a zoomed window enlarged", {613.4f, 200.7f, 480.2f, 270.1f}, {40, 30, 1000, 563}},
      {"a window shrunk at an odd scale", {101.5f, 77.25f, 999.9f, 561.3f}, {3, 5, 777, 437}},
      {"against the far corner", {1500.5f, 800.5f, 419.5f, 279.5f}, {0, 0, 1280, 720}},
      {"one source pixel", {10.2f, 20.7f, 0.5f, 0.5f}, {0, 0, 16, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameRect f = smooth_footprint(src.width, src.height, c.crop, c.rect.width, c.rect.height);
    ASSERT_LE(f.x + f.width, src.width);
    ASSERT_LE(f.y + f.height, src.height);
    // At most the crop rounded out and a pixel of taps on either side.
    EXPECT_GE(f.x + 1.0f, std::floor(c.crop.x));
    EXPECT_GE(f.y + 1.0f, std::floor(c.crop.y));
    EXPECT_LE(static_cast<float>(f.x + f.width), std::ceil(c.crop.x + c.crop.width) + 2.0f);
    EXPECT_LE(static_cast<float>(f.y + f.height), std::ceil(c.crop.y + c.crop.height) + 2.0f);
    RgbaFrame want = flat_frame(1280, 720, Px{7, 7, 7, 7});
    scale_into(src, c.crop, want, c.rect, ScaleFilter::Smooth);
    RgbaFrame other = src;
    for (std::uint32_t y = 0; y < other.height; ++y)
      for (std::uint32_t x = 0; x < other.width; ++x)
        if (x < f.x || x >= f.x + f.width || y < f.y || y >= f.y + f.height) std::memset(other.at(x, y), 255, 4);
    RgbaFrame got = flat_frame(1280, 720, Px{7, 7, 7, 7});
    scale_into(other, c.crop, got, c.rect, ScaleFilter::Smooth);
    EXPECT_TRUE(got.pixels == want.pixels);
  }
  EXPECT_EQ(smooth_footprint(1920, 1080, {0, 0, 1920, 1080}, 0, 720), FrameRect{});
}

TEST(PointMapping, CarriesSourcePointsThroughCropAndScale) {
  const Compositor compositor(fitted_canvas(kPortrait));
  const FrameRect rect = compositor.frame_rect(1920, 1080);  // 624 x 351 at (48, 464)
  // Zoom 1 with the focus at the centre: the centre lands on the rect's centre.
  const CanvasPoint centre = compositor.to_canvas(1920, 1080, {960, 540, 1.0f}, 960, 540);
  EXPECT_FLOAT_EQ(centre.x, 48 + 312.0f);
  EXPECT_FLOAT_EQ(centre.y, 464 + 175.5f);
  for (const motion::CameraState cam : {motion::CameraState{960, 540, 1.0f}, motion::CameraState{300, 900, 1.85f}}) {
    const CropWindow crop = crop_window(1920, 1080, cam);
    const CanvasPoint origin = map_to_canvas(crop, rect, crop.x, crop.y);
    const CanvasPoint end = map_to_canvas(crop, rect, crop.x + crop.width, crop.y + crop.height);
    EXPECT_NEAR(origin.x, 48.0f, 1e-3f);
    EXPECT_NEAR(origin.y, 464.0f, 1e-3f);
    EXPECT_NEAR(end.x, 48.0f + 624.0f, 1e-3f);
    EXPECT_NEAR(end.y, 464.0f + 351.0f, 1e-3f);
  }
  // A zoomed crop pinned to the left edge: source x 0 stays on the rect's left edge.
  const CanvasPoint pinned = compositor.to_canvas(1920, 1080, {0, 540, 2.0f}, 0, 540);
  EXPECT_NEAR(pinned.x, 48.0f, 1e-3f);
  EXPECT_NEAR(pinned.y, 464.0f + 175.5f, 1e-3f);
}

}  // namespace
}  // namespace velmora::composer
