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
  const GradientColour& a = c.colours.start;
  const GradientColour& b = c.colours.end;
  const float w = static_cast<float>(c.width);
  const float h = static_cast<float>(c.height);
  std::vector<float> column_part(c.width);
  for (std::uint32_t x = 0; x < c.width; ++x) column_part[x] = static_cast<float>(x) / w;
  for (std::uint32_t y = 0; y < c.height; ++y) {
    const float row_part = static_cast<float>(y) / h;
    std::uint8_t* p = canvas.at(0, y);
    for (std::uint32_t x = 0; x < c.width; ++x, p += 4) {
      const float t = (column_part[x] + row_part) * 0.5f;
      p[0] = channel(a.r, b.r, t);
      p[1] = channel(a.g, b.g, t);
      p[2] = channel(a.b, b.b, t);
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

// Whether pixel (k, r) of the iw x ih framed picture falls outside the rounded corners.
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

// The columns of each row of a w x h framed picture that survive the rounded corners. The cut
// parts of a row are at its ends, so one span per row says it all.
std::vector<RowSpan> corner_spans(std::uint32_t w, std::uint32_t h, float R) {
  const float wf = static_cast<float>(w), hf = static_cast<float>(h);
  std::vector<RowSpan> spans(h);
  for (std::uint32_t r = 0; r < h; ++r) {
    std::uint32_t first = 0, last = w;
    while (first < w && cut_away(first, r, wf, hf, R)) ++first;
    while (last > first && cut_away(last - 1, r, wf, hf, R)) --last;
    spans[r] = {first, last};
  }
  return spans;
}

// Brings back the gradient wherever the framed copy will not overwrite it: everything outside
// the rect and the rows holding cut corners.
void restore_background(capture::RgbaFrame& canvas, const capture::RgbaFrame& gradient, const FrameRect& rect,
                        const std::vector<RowSpan>& spans) {
  if (canvas.pixels.size() != gradient.pixels.size()) {
    canvas = gradient;
    return;
  }
  const std::uint32_t W = gradient.width, H = gradient.height;
  canvas.width = W;
  canvas.height = H;
  const std::size_t stride = static_cast<std::size_t>(W) * 4;
  const std::size_t left = static_cast<std::size_t>(rect.x) * 4;
  const std::size_t right = static_cast<std::size_t>(rect.x + rect.width) * 4;
  for (std::uint32_t y = 0; y < H; ++y) {
    const std::uint8_t* g = gradient.at(0, y);
    std::uint8_t* d = canvas.at(0, y);
    const bool inner_row = y >= rect.y && y - rect.y < rect.height;
    if (!inner_row || spans[y - rect.y].first != 0 || spans[y - rect.y].last != rect.width) {
      std::memcpy(d, g, stride);
    } else {
      std::memcpy(d, g, left);
      std::memcpy(d + right, g + right, stride - right);
    }
  }
}

// A hard-edged band around the framed rectangle, reaching further below than above.
void darken_shadow_band(capture::RgbaFrame& canvas, const FrameRect& rect) {
  const std::uint32_t W = canvas.width, H = canvas.height;
  const std::uint32_t x0 = rect.x, y0 = rect.y, x1 = rect.x + rect.width, y1 = rect.y + rect.height;
  const std::uint32_t sy0 = y0 < kShadowAbove ? 0 : y0 - kShadowAbove;
  const std::uint32_t sy1 = std::min(y1 + kShadowBelow, H);
  const std::uint32_t sx0 = x0 < kShadowSide ? 0 : x0 - kShadowSide;
  const std::uint32_t sx1 = std::min(x1 + kShadowSide, W);
  for (std::uint32_t y = sy0; y < sy1; ++y) {
    if (y < y0 || y >= y1) {
      if (sx1 > sx0) darken(canvas.at(sx0, y), sx1 - sx0);
    } else {
      if (x0 > sx0) darken(canvas.at(sx0, y), x0 - sx0);
      if (sx1 > x1) darken(canvas.at(x1, y), sx1 - x1);
    }
  }
}

// The halo ring, blended over whatever lies beneath, clipped to the canvas.
void draw_halo(capture::RgbaFrame& canvas, const ClickHalo& halo) {
  const float q = halo.radius + kHaloHalfThickness;
  const float inner_r = std::fmax(halo.radius - kHaloHalfThickness, 0.0f);
  const float inner = inner_r * inner_r;
  const float outer = q * q;
  const std::uint32_t x0 = saturate_index(std::fmax(halo.center_x - q, 0.0f));
  const std::uint32_t x1 = std::min(saturate_index(halo.center_x + q), canvas.width);
  const std::uint32_t y0 = saturate_index(std::fmax(halo.center_y - q, 0.0f));
  const std::uint32_t y1 = std::min(saturate_index(halo.center_y + q), canvas.height);
  for (std::uint32_t y = y0; y < y1; ++y) {
    const float dy = static_cast<float>(y) - halo.center_y;
    for (std::uint32_t x = x0; x < x1; ++x) {
      const float dx = static_cast<float>(x) - halo.center_x;
      const float d = dx * dx + dy * dy;
      if (d >= inner && d <= outer) {
        std::uint8_t* p = canvas.at(x, y);
        for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>((p[i] + kHaloColour[i]) / 2);
      }
    }
  }
}

}  // namespace

FrameRect fitted_rect(std::uint32_t canvas_width, std::uint32_t canvas_height, std::uint32_t padding,
                      std::uint32_t source_width, std::uint32_t source_height) {
  const std::uint64_t P2 = 2ull * padding;
  if (canvas_width <= P2 || canvas_height <= P2 || source_width == 0 || source_height == 0) return {};
  const std::uint64_t aw = canvas_width - P2, ah = canvas_height - P2;
  const std::uint64_t sw = source_width, sh = source_height;
  std::uint64_t w = aw, h = ah;
  // The side that runs out first is filled; the other is the source's aspect rounded to nearest.
  if (sw * ah >= sh * aw)
    h = std::clamp<std::uint64_t>((aw * sh * 2 + sw) / (sw * 2), 1, ah);
  else
    w = std::clamp<std::uint64_t>((ah * sw * 2 + sh) / (sh * 2), 1, aw);
  return {static_cast<std::uint32_t>(padding + (aw - w) / 2), static_cast<std::uint32_t>(padding + (ah - h) / 2),
          static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

CropWindow crop_window(std::uint32_t source_width, std::uint32_t source_height,
                       const motion::CameraState& camera) {
  const float w = static_cast<float>(source_width);
  const float h = static_cast<float>(source_height);
  const float z = std::isnan(camera.zoom) ? 1.0f : std::max(camera.zoom, 1.0f);
  // fmin(fmax()) rather than clamp: a source under 10 pixels is shown whole.
  const float cw = std::fmin(std::fmax(w / z, kMinCropSide), w);
  const float ch = std::fmin(std::fmax(h / z, kMinCropSide), h);
  const float ox = std::fmin(std::fmax(camera.focus_x - cw * 0.5f, 0.0f), std::fmax(w - cw, 0.0f));
  const float oy = std::fmin(std::fmax(camera.focus_y - ch * 0.5f, 0.0f), std::fmax(h - ch, 0.0f));
  return {ox, oy, cw, ch};
}

CanvasPoint map_to_canvas(const CropWindow& crop, const FrameRect& rect, float source_x, float source_y) {
  return {static_cast<float>(rect.x) + (source_x - crop.x) / crop.width * static_cast<float>(rect.width),
          static_cast<float>(rect.y) + (source_y - crop.y) / crop.height * static_cast<float>(rect.height)};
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
  const FrameRect rect = frame_rect(src.width, src.height);
  const auto spans = corner_spans(rect.width, rect.height, static_cast<float>(config_.corner_radius));
  restore_background(canvas, gradient_, rect, spans);
  darken_shadow_band(canvas, rect);
  scale_into(src, crop_window(src.width, src.height, camera), canvas, rect, config_.filter, spans);
  if (halo) draw_halo(canvas, *halo);
}

FrameRect Compositor::frame_rect(std::uint32_t source_width, std::uint32_t source_height) const {
  const CanvasConfig& c = config_;
  if (c.framing == Framing::FitAspect)
    return fitted_rect(c.width, c.height, c.padding, source_width, source_height);
  if (c.width < 2ull * c.padding || c.height < 2ull * c.padding) return {};
  return {c.padding, c.padding, c.width - 2 * c.padding, c.height - 2 * c.padding};
}

CanvasPoint Compositor::to_canvas(std::uint32_t source_width, std::uint32_t source_height,
                                  const motion::CameraState& camera, float source_x, float source_y) const {
  return map_to_canvas(crop_window(source_width, source_height, camera), frame_rect(source_width, source_height),
                       source_x, source_y);
}

capture::RgbaFrame compose_frame(const CanvasConfig& config, const capture::RgbaFrame& source,
                                 const motion::CameraState& camera,
                                 const std::optional<ClickHalo>& halo) {
  return Compositor(config).compose(source, camera, halo);
}

}  // namespace velmora::composer
