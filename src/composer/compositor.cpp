#include "composer/compositor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace velmora::composer {
namespace {

constexpr float kMinCropSide = 10.0f;
constexpr std::uint32_t kShadowSide = 24;
constexpr std::uint32_t kShadowAbove = 12;
constexpr std::uint32_t kShadowBelow = 40;
constexpr float kShadowFactor = 0.55f;
constexpr float kHaloHalfThickness = 3.0f;
constexpr std::array<unsigned, 3> kHaloColour{56, 189, 248};

std::uint8_t channel(float start, float end, float t) {
  return static_cast<std::uint8_t>(std::clamp(start + (end - start) * t, 0.0f, 255.0f));
}

capture::RgbaFrame paint_gradient(const CanvasConfig& c) {
  capture::RgbaFrame canvas(c.width, c.height);
  const auto& info = studio::theme_info(c.theme);
  const float w = static_cast<float>(c.width);
  const float h = static_cast<float>(c.height);
  std::vector<float> column_part(c.width);
  for (std::uint32_t x = 0; x < c.width; ++x) column_part[x] = static_cast<float>(x) / w;
  for (std::uint32_t y = 0; y < c.height; ++y) {
    const float row_part = static_cast<float>(y) / h;
    std::uint8_t* p = canvas.at(0, y);
    for (std::uint32_t x = 0; x < c.width; ++x, p += 4) {
      const float t = (column_part[x] + row_part) * 0.5f;
      p[0] = channel(info.start.r, info.end.r, t);
      p[1] = channel(info.start.g, info.end.g, t);
      p[2] = channel(info.start.b, info.end.b, t);
      p[3] = 255;
    }
  }
  return canvas;
}

const std::array<std::uint8_t, 256>& shadow_table() {
  static const auto table = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v)
      t[v] = static_cast<std::uint8_t>(static_cast<float>(v) * kShadowFactor);
    return t;
  }();
  return table;
}

void darken(std::uint8_t* p, std::size_t count) {
  const auto& t = shadow_table();
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    p[0] = t[p[0]];
    p[1] = t[p[1]];
    p[2] = t[p[2]];
  }
}

// Whether pixel (k, r) of the iw x ih scaled picture falls outside the rounded corners.
bool cut_away(std::uint32_t k, std::uint32_t r, float iw, float ih, float R) {
  const float kf = static_cast<float>(k);
  const float rf = static_cast<float>(r);
  const float r2 = R * R;
  if (kf < R && rf < R) return (R - kf) * (R - kf) + (R - rf) * (R - rf) > r2;
  if (kf < R && rf >= ih - R) {
    const float dy = rf - (ih - R);
    return (R - kf) * (R - kf) + dy * dy > r2;
  }
  if (kf >= iw - R && rf < R) {
    const float dx = kf - (iw - R);
    return dx * dx + (R - rf) * (R - rf) > r2;
  }
  if (kf >= iw - R && rf >= ih - R) {
    const float dx = kf - (iw - R);
    const float dy = rf - (ih - R);
    return dx * dx + dy * dy > r2;
  }
  return false;
}

}  // namespace

std::uint32_t saturate_index(float v) {
  if (!(v > 0.0f)) return 0;  // negative, zero and NaN
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

Compositor::Compositor(const CanvasConfig& config) : config_(config), gradient_(paint_gradient(config)) {}

capture::RgbaFrame Compositor::compose(const capture::RgbaFrame& src,
                                       const motion::CameraState& camera,
                                       const std::optional<ClickHalo>& halo) const {
  capture::RgbaFrame canvas;
  compose_into(canvas, src, camera, halo);
  return canvas;
}

void Compositor::compose_into(capture::RgbaFrame& canvas, const capture::RgbaFrame& src,
                              const motion::CameraState& camera,
                              const std::optional<ClickHalo>& halo) const {
  const CanvasConfig& c = config_;
  const std::uint32_t W = c.width, H = c.height, P = c.padding;
  const std::uint32_t iw = W - 2 * P, ih = H - 2 * P;
  const float R = static_cast<float>(c.corner_radius);
  if (canvas.pixels.size() != gradient_.pixels.size()) {
    canvas = gradient_;
  } else {
    // The framed copy below overwrites the inner rectangle except its cut corners, so only
    // the border (and the rows holding corners) need the gradient again.
    canvas.width = W;
    canvas.height = H;
    const std::size_t stride = static_cast<std::size_t>(W) * 4;
    for (std::uint32_t y = 0; y < H; ++y) {
      const std::uint8_t* g = gradient_.at(0, y);
      std::uint8_t* d = canvas.at(0, y);
      const bool inner_row = y >= P && y < P + ih;
      const std::uint32_t r = y - P;
      if (!inner_row || r < c.corner_radius || r + c.corner_radius >= ih) {
        std::memcpy(d, g, stride);
      } else {
        std::memcpy(d, g, static_cast<std::size_t>(P) * 4);
        std::memcpy(d + static_cast<std::size_t>(P + iw) * 4, g + static_cast<std::size_t>(P + iw) * 4,
                    static_cast<std::size_t>(W - P - iw) * 4);
      }
    }
  }

  // Crop: the camera's view of the source, always inside it.
  const float w = static_cast<float>(src.width);
  const float h = static_cast<float>(src.height);
  const float z = std::isnan(camera.zoom) ? 1.0f : std::max(camera.zoom, 1.0f);
  const float cw = std::clamp(w / z, kMinCropSide, w);
  const float ch = std::clamp(h / z, kMinCropSide, h);
  const float ox = std::fmin(std::fmax(camera.focus_x - cw * 0.5f, 0.0f), std::fmax(w - cw, 0.0f));
  const float oy = std::fmin(std::fmax(camera.focus_y - ch * 0.5f, 0.0f), std::fmax(h - ch, 0.0f));

  // Nearest-neighbour source index for every output column and row.
  std::vector<std::uint32_t> src_col(iw);
  const float iwf = static_cast<float>(iw), ihf = static_cast<float>(ih);
  for (std::uint32_t k = 0; k < iw; ++k)
    src_col[k] = std::min(saturate_index(static_cast<float>(k) / iwf * cw + ox), src.width - 1);

  // Shadow: a hard-edged band around the framed rectangle.
  const std::uint32_t sy0 = P < kShadowAbove ? 0 : P - kShadowAbove;
  const std::uint32_t sy1 = std::min(P + ih + kShadowBelow, H);
  const std::uint32_t sx0 = P < kShadowSide ? 0 : P - kShadowSide;
  const std::uint32_t sx1 = std::min(P + iw + kShadowSide, W);
  for (std::uint32_t y = sy0; y < sy1; ++y) {
    if (y < P || y >= P + ih) {
      if (sx1 > sx0) darken(canvas.at(sx0, y), sx1 - sx0);
    } else {
      if (P > sx0) darken(canvas.at(sx0, y), P - sx0);
      if (sx1 > P + iw) darken(canvas.at(P + iw, y), sx1 - (P + iw));
    }
  }

  // Scaled, rounded copy of the crop.
  const std::uint32_t corner = c.corner_radius;
  const std::size_t src_stride = static_cast<std::size_t>(src.width) * 4;
  const std::uint8_t* prev_srow = nullptr;
  const std::uint8_t* prev_drow = nullptr;
  for (std::uint32_t r = 0; r < ih; ++r) {
    const std::uint32_t sr =
        std::min(saturate_index(static_cast<float>(r) / ihf * ch + oy), src.height - 1);
    const std::uint8_t* srow = src.at(0, sr);
    std::uint8_t* drow = canvas.at(P, P + r);
    const bool corner_row = r < corner || r + corner >= ih;
    if (!corner_row && prev_drow &&
        (srow == prev_srow || std::memcmp(srow, prev_srow, src_stride) == 0)) {
      // Same source content as the row above: the scaled row is the same too.
      std::memcpy(drow, prev_drow, static_cast<std::size_t>(iw) * 4);
    } else {
      for (std::uint32_t k = 0; k < iw; ++k) {
        if (corner_row && (k < corner || k + corner >= iw) && cut_away(k, r, iwf, ihf, R)) continue;
        std::memcpy(drow + k * 4, srow + src_col[k] * 4, 4);
      }
    }
    prev_srow = srow;
    prev_drow = corner_row ? nullptr : drow;
  }

  // Halo ring, drawn over everything.
  if (halo) {
    const float q = halo->radius + kHaloHalfThickness;
    const float inner_r = std::fmax(halo->radius - kHaloHalfThickness, 0.0f);
    const float inner = inner_r * inner_r;
    const float outer = q * q;
    const std::uint32_t x0 = saturate_index(std::fmax(halo->center_x - q, 0.0f));
    const std::uint32_t x1 = std::min(saturate_index(halo->center_x + q), W);
    const std::uint32_t y0 = saturate_index(std::fmax(halo->center_y - q, 0.0f));
    const std::uint32_t y1 = std::min(saturate_index(halo->center_y + q), H);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const float dy = static_cast<float>(y) - halo->center_y;
      for (std::uint32_t x = x0; x < x1; ++x) {
        const float dx = static_cast<float>(x) - halo->center_x;
        const float d = dx * dx + dy * dy;
        if (d >= inner && d <= outer) {
          std::uint8_t* p = canvas.at(x, y);
          for (int i = 0; i < 3; ++i)
            p[i] = static_cast<std::uint8_t>((p[i] + kHaloColour[i]) / 2);
        }
      }
    }
  }
}

capture::RgbaFrame compose_frame(const CanvasConfig& config, const capture::RgbaFrame& source,
                                 const motion::CameraState& camera,
                                 const std::optional<ClickHalo>& halo) {
  return Compositor(config).compose(source, camera, halo);
}

}  // namespace velmora::composer
