#include "overlay/cursor_overlay.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::overlay {
namespace {

// Shape pixel (x, y) premultiplied, in 0..1; transparent outside the shape.
struct Premultiplied {
  float r = 0, g = 0, b = 0, a = 0;
};

Premultiplied texel(const base::RgbaFrame& image, int x, int y) {
  if (x < 0 || y < 0 || x >= static_cast<int>(image.width) || y >= static_cast<int>(image.height)) return {};
  const std::uint8_t* p = image.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  const float a = p[3] / 255.0f;
  return {p[0] / 255.0f * a, p[1] / 255.0f * a, p[2] / 255.0f * a, a};
}

}  // namespace

void draw_cursor_shape(base::RgbaFrame& canvas, const source::CursorShape& shape, float x, float y, float scale,
                       float opacity, const composer::FrameRect& clip) {
  const base::RgbaFrame& image = shape.image;
  if (image.width == 0 || image.height == 0 || !(scale > 0.0f) || !(opacity > 0.0f)) return;
  // The shape's top-left corner on the canvas: the hotspot pixel's centre goes to (x, y).
  const float left = x - (static_cast<float>(shape.hot_x) + 0.5f) * scale;
  const float top = y - (static_cast<float>(shape.hot_y) + 0.5f) * scale;
  const float right = left + static_cast<float>(image.width) * scale;
  const float bottom = top + static_cast<float>(image.height) * scale;
  const float clip_right = static_cast<float>(std::min<std::uint64_t>(std::uint64_t{clip.x} + clip.width, canvas.width));
  const float clip_bottom =
      static_cast<float>(std::min<std::uint64_t>(std::uint64_t{clip.y} + clip.height, canvas.height));
  // The canvas pixels whose centres lie on the shape, inside the clip; the shape is sampled
  // clamped to its edges, so it keeps its size at any scale.
  const auto first = [](float edge, float low) { return static_cast<int>(std::ceil(std::max(edge, low) - 0.5f)); };
  const auto last = [](float edge, float high) { return static_cast<int>(std::ceil(std::min(edge, high) - 0.5f)); };
  const int x0 = first(left, static_cast<float>(clip.x)), x1 = last(right, clip_right);
  const int y0 = first(top, static_cast<float>(clip.y)), y1 = last(bottom, clip_bottom);
  const float max_u = static_cast<float>(image.width - 1), max_v = static_cast<float>(image.height - 1);
  for (int py = std::max(y0, 0); py < y1; ++py) {
    // The canvas pixel's centre in shape pixels, with shape pixel centres at whole numbers.
    const float v = std::clamp((static_cast<float>(py) + 0.5f - top) / scale - 0.5f, 0.0f, max_v);
    const int sy = static_cast<int>(std::floor(v));
    const float fy = v - static_cast<float>(sy);
    for (int px = std::max(x0, 0); px < x1; ++px) {
      const float u = std::clamp((static_cast<float>(px) + 0.5f - left) / scale - 0.5f, 0.0f, max_u);
      const int sx = static_cast<int>(std::floor(u));
      const float fx = u - static_cast<float>(sx);
      const Premultiplied a = texel(image, sx, sy), b = texel(image, sx + 1, sy), c = texel(image, sx, sy + 1),
                          d = texel(image, sx + 1, sy + 1);
      const auto mix = [&](float pa, float pb, float pc, float pd) {
        return ((pa * (1 - fx) + pb * fx) * (1 - fy) + (pc * (1 - fx) + pd * fx) * fy) * opacity;
      };
      const float alpha = mix(a.a, b.a, c.a, d.a);
      if (alpha <= 0.0f) continue;
      const float colour[3] = {mix(a.r, b.r, c.r, d.r), mix(a.g, b.g, c.g, d.g), mix(a.b, b.b, c.b, d.b)};
      std::uint8_t* out = canvas.at(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py));
      for (int k = 0; k < 3; ++k) {
        const float value = colour[k] * 255.0f + out[k] * (1.0f - alpha);
        out[k] = static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
      }
      out[3] = static_cast<std::uint8_t>(std::clamp((alpha + out[3] / 255.0f * (1.0f - alpha)) * 255.0f + 0.5f, 0.0f, 255.0f));
    }
  }
}

void draw_cursor_mark(base::RgbaFrame& canvas, const CursorMark& mark) {
  if (mark.shape) draw_cursor_shape(canvas, *mark.shape, mark.x, mark.y, mark.scale, mark.opacity, mark.clip);
}

std::optional<CursorMark> CursorOverlay::mark_at(const composer::Compositor& compositor,
                                                 source::FrameSize source, const motion::CameraState& camera,
                                                 std::uint64_t t_ms) {
  const auto pose = path_.at(t_ms);
  if (!pose) return std::nullopt;
  const composer::FrameRect rect = compositor.frame_rect(source.width, source.height);
  const composer::CropWindow view = compositor.view(source.width, source.height, camera);
  if (rect.width == 0 || !(view.width > 0.0f)) return std::nullopt;
  // The hotspot pixel's centre, mapped the way the recording's pixels are.
  const composer::CanvasPoint at =
      compositor.to_canvas(source.width, source.height, camera, pose->x + 0.5f, pose->y + 0.5f);
  const float pixel = static_cast<float>(rect.width) / view.width;
  // Shapes only ever go on the track's end.
  const auto& shapes = path_.track().shapes;
  while (shapes_.size() <= pose->shape)
    shapes_.push_back(std::make_shared<const source::CursorShape>(shapes[shapes_.size()]));
  return CursorMark{shapes_[pose->shape], at.x, at.y, pixel * scale_, pose->opacity, rect};
}

}  // namespace velmora::overlay
