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

base::RgbaFrame paint_gradient(const CanvasConfig& c) {
  base::RgbaFrame canvas(c.width, c.height);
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
void restore_background(base::RgbaFrame& canvas, const base::RgbaFrame& gradient, const FrameRect& rect,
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
void darken_shadow_band(base::RgbaFrame& canvas, const FrameRect& rect) {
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
void draw_halo(base::RgbaFrame& canvas, const ClickHalo& halo) {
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

// ---- The soft finish ----

// The soft shadow's look on a canvas whose short side is this long; other sizes scale it.
constexpr float kLookSide = 720.0f;
constexpr float kShadowOffsetY = 25.0f;
constexpr float kShadowBlur = 50.0f;  // as a CSS blur radius: a Gaussian of half that deviation
constexpr float kShadowSpread = -12.0f;
constexpr float kShadowOpacity = 0.8f;
constexpr float kEdgeOpacity = 0.28f;  // the light edge: white over the window's outermost pixel

float look_scale(std::uint32_t w, std::uint32_t h) {
  return static_cast<float>(std::min(w, h)) / kLookSide;
}

// Signed distance from (px, py) to the rounded rectangle [x0, x1] x [y0, y1] with corner radius
// r: negative inside.
float rounded_rect_distance(float px, float py, float x0, float y0, float x1, float y1, float r) {
  const float hx = (x1 - x0) * 0.5f, hy = (y1 - y0) * 0.5f;
  r = std::clamp(r, 0.0f, std::fmax(std::fmin(hx, hy), 0.0f));
  const float qx = std::fabs(px - (x0 + x1) * 0.5f) - (hx - r);
  const float qy = std::fabs(py - (y0 + y1) * 0.5f) - (hy - r);
  const float ox = std::fmax(qx, 0.0f), oy = std::fmax(qy, 0.0f);
  return std::sqrt(ox * ox + oy * oy) + std::fmin(std::fmax(qx, qy), 0.0f) - r;
}

// How much of the pixel whose centre lies at signed distance d from an edge is inside it.
float coverage(float d) { return std::clamp(0.5f - d, 0.0f, 1.0f); }

// One running-sum box blur of `radius` along n values `stride` apart, taking zero beyond the ends.
void box_blur_line(float* line, std::size_t n, std::size_t stride, std::size_t radius, std::vector<float>& scratch) {
  scratch.resize(n);
  for (std::size_t i = 0; i < n; ++i) scratch[i] = line[i * stride];
  const float norm = 1.0f / static_cast<float>(2 * radius + 1);
  double sum = 0.0;
  for (std::size_t i = 0; i < std::min(radius, n); ++i) sum += scratch[i];
  for (std::size_t i = 0; i < n; ++i) {
    if (i + radius < n) sum += scratch[i + radius];
    if (i > radius) sum -= scratch[i - radius - 1];
    line[i * stride] = static_cast<float>(sum) * norm;
  }
}

// box_blur_line down `count` neighbouring columns at once, each with its own running sum (the
// same sums in the same order as one column at a time, so the same values): a row of the block
// is read and written as one piece of memory instead of a value a row apart.
void box_blur_columns(float* a, std::size_t w, std::size_t h, std::size_t count, std::size_t radius,
                      std::vector<float>& scratch) {
  constexpr std::size_t kMaxBlock = 16;
  scratch.resize(h * count);
  for (std::size_t y = 0; y < h; ++y) std::memcpy(&scratch[y * count], &a[y * w], count * sizeof(float));
  const float norm = 1.0f / static_cast<float>(2 * radius + 1);
  double sum[kMaxBlock] = {};
  for (std::size_t i = 0; i < std::min(radius, h); ++i)
    for (std::size_t c = 0; c < count; ++c) sum[c] += scratch[i * count + c];
  for (std::size_t i = 0; i < h; ++i) {
    float* out = &a[i * w];
    if (i + radius < h)
      for (std::size_t c = 0; c < count; ++c) sum[c] += scratch[(i + radius) * count + c];
    if (i > radius)
      for (std::size_t c = 0; c < count; ++c) sum[c] -= scratch[(i - radius - 1) * count + c];
    for (std::size_t c = 0; c < count; ++c) out[c] = static_cast<float>(sum[c]) * norm;
  }
}

// Three box blurs in each direction: close to a Gaussian of this deviation.
void gaussian_blur(std::vector<float>& a, std::uint32_t w, std::uint32_t h, float sigma) {
  if (sigma <= 0.0f) return;
  constexpr int kPasses = 3;
  const float ideal = std::sqrt(12.0f * sigma * sigma / kPasses + 1.0f);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const float m = (12.0f * sigma * sigma - kPasses * lower * lower - 4.0f * kPasses * lower - 3.0f * kPasses) /
                  (-4.0f * lower - 4.0f);
  std::vector<float> scratch;
  for (int pass = 0; pass < kPasses; ++pass) {
    const std::size_t radius = static_cast<std::size_t>((pass < std::lround(m) ? lower : upper) - 1) / 2;
    for (std::uint32_t y = 0; y < h; ++y) box_blur_line(&a[static_cast<std::size_t>(y) * w], w, 1, radius, scratch);
    constexpr std::uint32_t kBlock = 16;
    for (std::uint32_t x = 0; x < w; x += kBlock) box_blur_columns(&a[x], w, h, std::min(kBlock, w - x), radius, scratch);
  }
}

}  // namespace

std::vector<float> soft_shadow(std::uint32_t W, std::uint32_t H, const FrameRect& rect, float radius) {
  const float s = look_scale(W, H);
  const float inset = -kShadowSpread * s;
  const float x0 = static_cast<float>(rect.x) + inset, x1 = static_cast<float>(rect.x + rect.width) - inset;
  const float y0 = static_cast<float>(rect.y) + kShadowOffsetY * s + inset;
  const float y1 = static_cast<float>(rect.y + rect.height) + kShadowOffsetY * s - inset;
  const float r = std::fmax(radius - inset, 0.0f);
  std::vector<float> a(static_cast<std::size_t>(W) * H, 0.0f);
  if (x1 <= x0 || y1 <= y0) return a;
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x)
      a[static_cast<std::size_t>(y) * W + x] =
          coverage(rounded_rect_distance(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, x0, y0, x1, y1, r));
  gaussian_blur(a, W, H, kShadowBlur * 0.5f * s);
  for (float& v : a) v = std::clamp(v, 0.0f, 1.0f) * kShadowOpacity;
  return a;
}

void draw_ripple(base::RgbaFrame& canvas, const ClickRipple& ripple) {
  if (!(ripple.opacity > 0.0f) || !(ripple.radius >= 0.0f)) return;
  const float core = ripple.thickness * 0.5f;
  const float rim = core + ripple.thickness * 0.5f;
  const float reach = ripple.radius + rim + 1.0f;
  const std::uint32_t x0 = saturate_index(std::fmax(ripple.center_x - reach, 0.0f));
  const std::uint32_t x1 = std::min(saturate_index(ripple.center_x + reach + 1.0f), canvas.width);
  const std::uint32_t y0 = saturate_index(std::fmax(ripple.center_y - reach, 0.0f));
  const std::uint32_t y1 = std::min(saturate_index(ripple.center_y + reach + 1.0f), canvas.height);
  constexpr float kRimDarkness = 0.8f;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const float dy = static_cast<float>(y) + 0.5f - ripple.center_y;
    for (std::uint32_t x = x0; x < x1; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - ripple.center_x;
      const float d = std::fabs(std::sqrt(dx * dx + dy * dy) - ripple.radius);
      const float dark = coverage(d - rim) * kRimDarkness * ripple.opacity;
      const float light = coverage(d - core) * ripple.opacity;
      if (dark <= 0.0f) continue;
      std::uint8_t* p = canvas.at(x, y);
      for (int c = 0; c < 3; ++c) {
        float v = static_cast<float>(p[c]) * (1.0f - dark) + 12.0f * dark;
        v += (255.0f - v) * light;
        p[c] = static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
      }
    }
  }
}

std::optional<ClickRipple> ripple_at(std::uint64_t elapsed_ms, CanvasPoint at, std::uint32_t canvas_width,
                                     std::uint32_t canvas_height) {
  if (elapsed_ms >= kRippleMs) return std::nullopt;
  const float s = look_scale(canvas_width, canvas_height);
  const float p = static_cast<float>(elapsed_ms) / static_cast<float>(kRippleMs);
  const float grown = 1.0f - (1.0f - p) * (1.0f - p);  // fast at first, slowing as it fades
  ClickRipple r;
  r.center_x = at.x;
  r.center_y = at.y;
  r.radius = (6.0f + 38.0f * grown) * s;
  r.opacity = 1.0f - p * p;
  r.thickness = 3.0f * s;
  return r;
}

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

CropWindow cover_crop_window(std::uint32_t source_width, std::uint32_t source_height,
                             const motion::CameraState& camera, float aspect) {
  const float w = static_cast<float>(source_width);
  const float h = static_cast<float>(source_height);
  float bw = w, bh = h;
  if (aspect > 0.0f && h > 0.0f) {
    if (w / h > aspect)
      bw = h * aspect;
    else
      bh = w / aspect;
  }
  const float z = std::isnan(camera.zoom) ? 1.0f : std::max(camera.zoom, 1.0f);
  const float cw = std::fmin(std::fmax(bw / z, kMinCropSide), w);
  const float ch = std::fmin(std::fmax(bh / z, kMinCropSide), h);
  const float ox = std::fmin(std::fmax(camera.focus_x - cw * 0.5f, 0.0f), std::fmax(w - cw, 0.0f));
  const float oy = std::fmin(std::fmax(camera.focus_y - ch * 0.5f, 0.0f), std::fmax(h - ch, 0.0f));
  return {ox, oy, cw, ch};
}

CanvasPoint map_to_canvas(const CropWindow& crop, const FrameRect& rect, float source_x, float source_y) {
  return {static_cast<float>(rect.x) + (source_x - crop.x) / crop.width * static_cast<float>(rect.width),
          static_cast<float>(rect.y) + (source_y - crop.y) / crop.height * static_cast<float>(rect.height)};
}

Compositor::Compositor(const CanvasConfig& config) : config_(config), gradient_(paint_gradient(config)) {
  if (const auto& b = config_.backdrop; b && b->width > 0 && b->height > 0 && config_.width > 0 && config_.height > 0) {
    // Cover: the largest window of the picture with the canvas's aspect, centred.
    const float bw = static_cast<float>(b->width), bh = static_cast<float>(b->height);
    const float cw = static_cast<float>(config_.width), ch = static_cast<float>(config_.height);
    const float scale = std::fmin(bw / cw, bh / ch);
    const CropWindow crop{(bw - cw * scale) * 0.5f, (bh - ch * scale) * 0.5f, cw * scale, ch * scale};
    scale_into(*b, crop, gradient_, {0, 0, config_.width, config_.height}, ScaleFilter::Smooth);
  }
}

std::shared_ptr<const Compositor::SoftLayer> Compositor::soft_layer(const FrameRect& rect) const {
  std::lock_guard lock(cache_->mutex);
  if (cache_->layer && cache_->layer->rect == rect) return cache_->layer;
  auto layer = std::make_shared<SoftLayer>();
  layer->rect = rect;
  layer->background = gradient_;
  const std::uint32_t W = config_.width, H = config_.height;
  const float R = static_cast<float>(config_.corner_radius);
  if (config_.shadow) {
    const std::vector<float> shade = soft_shadow(W, H, rect, R);
    for (std::size_t i = 0; i < shade.size(); ++i) {
      std::uint8_t* p = &layer->background.pixels[i * 4];
      const float keep = 1.0f - shade[i];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(static_cast<float>(p[c]) * keep + 0.5f);
    }
  }
  const float edge_width = std::fmax(1.0f, look_scale(W, H));
  const float w = static_cast<float>(rect.width), h = static_cast<float>(rect.height);
  layer->spans.resize(rect.height);
  for (std::uint32_t r = 0; r < rect.height; ++r) {
    RowSpan span{rect.width, 0};
    for (std::uint32_t k = 0; k < rect.width; ++k) {
      // Far from the rim every pixel is whole and carries no edge.
      if (k > edge_width + R + 1 && k + edge_width + R + 2 < rect.width && r > edge_width + 1 &&
          r + edge_width + 2 < rect.height) {
        k = rect.width - static_cast<std::uint32_t>(edge_width + R + 2) - 1;
        continue;
      }
      const float d = rounded_rect_distance(static_cast<float>(k) + 0.5f, static_cast<float>(r) + 0.5f, 0, 0, w, h, R);
      const float cov = coverage(d);
      if (cov <= 0.0f) continue;
      span.first = std::min(span.first, k);
      span.last = std::max(span.last, k + 1);
      const float edge = cov - coverage(d + edge_width);
      if (cov < 1.0f || edge > 0.0f) layer->rim.push_back({rect.x + k, rect.y + r, cov, edge});
    }
    // A row the window covers nowhere (a radius above half the height) writes nothing.
    layer->spans[r] = span.last > span.first ? span : RowSpan{0, 0};
  }
  cache_->layer = layer;
  return layer;
}

void Compositor::prepare(std::uint32_t source_width, std::uint32_t source_height) const {
  if (config_.finish == WindowFinish::Soft) (void)soft_layer(frame_rect(source_width, source_height));
}

base::RgbaFrame Compositor::compose(const base::RgbaFrame& src,
                                    const motion::CameraState& camera,
                                    const std::optional<ClickHalo>& halo) const {
  base::RgbaFrame canvas;
  compose_into(canvas, src, camera, halo);
  return canvas;
}

void Compositor::compose_into(base::RgbaFrame& canvas, const base::RgbaFrame& src,
                              const motion::CameraState& camera,
                              const std::optional<ClickHalo>& halo) const {
  compose_into(canvas, src, src.width, src.height, camera, halo);
}

void Compositor::compose_into(base::RgbaFrame& canvas, const base::RgbaFrame& src, std::uint32_t full_width,
                              std::uint32_t full_height, const motion::CameraState& camera,
                              const std::optional<ClickHalo>& halo) const {
  const FrameRect rect = frame_rect(full_width, full_height);
  // The view in the source's pixels, then in the picture's.
  CropWindow shown = view(full_width, full_height, camera);
  if ((src.width != full_width || src.height != full_height) && full_width > 0 && full_height > 0) {
    const float sx = static_cast<float>(src.width) / static_cast<float>(full_width);
    const float sy = static_cast<float>(src.height) / static_cast<float>(full_height);
    const bool whole = shown.x == 0.0f && shown.y == 0.0f && shown.width == static_cast<float>(full_width) &&
                       shown.height == static_cast<float>(full_height);
    shown = whole ? CropWindow{0.0f, 0.0f, static_cast<float>(src.width), static_cast<float>(src.height)}
                  : CropWindow{shown.x * sx, shown.y * sy, shown.width * sx, shown.height * sy};
  }
  if (config_.finish == WindowFinish::Soft) {
    const auto layer = soft_layer(rect);
    restore_background(canvas, layer->background, rect, layer->spans);
    scale_into(src, shown, canvas, rect, config_.filter, layer->spans);
    for (const RimPixel& q : layer->rim) {
      std::uint8_t* p = canvas.at(q.x, q.y);
      const std::uint8_t* b = layer->background.at(q.x, q.y);
      for (int c = 0; c < 3; ++c) {
        const float window = static_cast<float>(p[c]) + (255.0f - static_cast<float>(p[c])) * q.edge * kEdgeOpacity;
        const float under = static_cast<float>(b[c]);
        p[c] = static_cast<std::uint8_t>(std::clamp(under + (window - under) * q.coverage + 0.5f, 0.0f, 255.0f));
      }
    }
    if (halo) draw_halo(canvas, *halo);
    return;
  }
  const auto spans = corner_spans(rect.width, rect.height, static_cast<float>(config_.corner_radius));
  restore_background(canvas, gradient_, rect, spans);
  darken_shadow_band(canvas, rect);
  if (src.width == full_width && src.height == full_height) shown = crop_window(src.width, src.height, camera);
  scale_into(src, shown, canvas, rect, config_.filter, spans);
  if (halo) draw_halo(canvas, *halo);
}

CropWindow Compositor::view(std::uint32_t source_width, std::uint32_t source_height,
                            const motion::CameraState& camera) const {
  if (config_.framing != Framing::CoverPadding) return crop_window(source_width, source_height, camera);
  const FrameRect rect = frame_rect(source_width, source_height);
  const float aspect = rect.height > 0 ? static_cast<float>(rect.width) / static_cast<float>(rect.height) : 0.0f;
  return cover_crop_window(source_width, source_height, camera, aspect);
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
  return map_to_canvas(view(source_width, source_height, camera), frame_rect(source_width, source_height),
                       source_x, source_y);
}

base::RgbaFrame compose_frame(const CanvasConfig& config, const base::RgbaFrame& source,
                              const motion::CameraState& camera,
                              const std::optional<ClickHalo>& halo) {
  return Compositor(config).compose(source, camera, halo);
}

}  // namespace velmora::composer
