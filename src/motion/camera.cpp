#include "motion/camera.hpp"

#include <algorithm>

namespace velmora::motion {

// The ease curve is the cubic Bezier B(p) = 3q^2p*P1 + 3qp^2*P2 + p^3*P3 (q = 1 - p) with its
// control values P0..P3 = 0, 0, 1, 1, written out term by term. The P0 term is zero and left
// out; the P1 term is zero too but is kept (`* 0.0f`), so that the float arithmetic is exactly the
// formula as written and the pixels it leads to stay the same.
float ease_bezier(float p) {
  const float q = 1.0f - p;
  return 3.0f * q * q * p * 0.0f + 3.0f * q * p * p * 1.0f + p * p * p * 1.0f;
}

CameraState camera_at(const ZoomConfig& config, std::uint64_t t,
                      std::span<const capture::ClickPoint> clicks) {
  const float cx = config.frame_width * 0.5f;
  const float cy = config.frame_height * 0.5f;
  const std::uint64_t window = 2 * config.zoom_in_ms + config.hold_ms;

  const capture::ClickPoint* active = nullptr;
  for (auto it = clicks.rbegin(); it != clicks.rend(); ++it) {
    if (it->timestamp_ms <= t && t - it->timestamp_ms <= window) {
      active = &*it;
      break;
    }
  }
  if (!active) return {cx, cy, 1.0f};

  const std::uint64_t e = t - active->timestamp_ms;
  const float zoom_in = static_cast<float>(config.zoom_in_ms);
  float s;
  float zoom;
  if (e < config.zoom_in_ms) {
    const float p = std::min(static_cast<float>(e) / zoom_in, 1.0f);
    s = ease_bezier(p);
    zoom = (config.max_zoom - 1.0f) * s + 1.0f;
  } else if (e < config.zoom_in_ms + config.hold_ms) {
    s = 1.0f;
    zoom = config.max_zoom;
  } else {
    const float p = std::min(
        static_cast<float>(e - config.zoom_in_ms - config.hold_ms) / zoom_in, 1.0f);
    s = 1.0f - ease_bezier(p);
    zoom = (config.max_zoom - 1.0f) * s + 1.0f;
  }
  // The view travels three quarters of the way from the centre towards the click, not all of
  // it: the click comes near the middle of the picture without the camera swinging out to the
  // frame's edge for a click close to it.
  return {(active->x - cx) * s * 0.75f + cx, (active->y - cy) * s * 0.75f + cy, zoom};
}

}  // namespace velmora::motion
