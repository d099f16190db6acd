#include "motion/camera.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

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
                      std::span<const source::ClickPoint> clicks) {
  const float cx = config.frame_width * 0.5f;
  const float cy = config.frame_height * 0.5f;
  const std::uint64_t window = 2 * config.zoom_in_ms + config.hold_ms;

  const source::ClickPoint* active = nullptr;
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

namespace velmora::motion {
namespace {

// A move squeezed between two close clicks still takes this long, so it never becomes a jump.
constexpr std::uint64_t kShortestMove = 200;
constexpr float kNoZoom = 1.001f;

float lerp(float a, float b, float s) { return a + (b - a) * s; }

}  // namespace

CameraPath::CameraPath(const CameraPathConfig& config, std::span<const source::ClickPoint> clicks,
                       std::span<const float> zooms) {
  const CameraState full{config.frame_width * 0.5f, config.frame_height * 0.5f, 1.0f};
  keys_.push_back({0, full});
  const std::uint64_t move = config.move_ms;
  // Appends a move from wherever the camera is to `to`, starting no earlier than the last key and
  // `move` before `arrive_by`, and arriving no earlier than `arrive_by`.
  const auto move_to = [&](std::uint64_t arrive_by, const CameraState& to) {
    const CameraKey last = keys_.back();
    const std::uint64_t start = std::max(last.t_ms, arrive_by > move ? arrive_by - move : 0);
    const std::uint64_t arrive = std::max(arrive_by, start + std::min(kShortestMove, move));
    if (start > last.t_ms) keys_.push_back({start, last.state});
    keys_.push_back({arrive, to});
  };
  // The view after a run of clicks: the whole frame, or, following, unzoomed where it was.
  const auto zoomed_out = [&] {
    if (!config.follow) return full;
    CameraState here = keys_.back().state;
    here.zoom = 1.0f;
    return here;
  };
  bool zoomed = false;
  std::uint64_t last_click = 0;
  for (std::size_t i = 0; i < clicks.size(); ++i) {
    const float z = std::fmax(zooms.empty() ? config.zoom : zooms[i], 1.0f);
    if (!(z > kNoZoom) && !config.follow) continue;
    const source::ClickPoint& c = clicks[i];
    // Zooming out and back in would take the time until this click: stay zoomed and pan.
    if (zoomed && c.timestamp_ms >= last_click + config.hold_ms + 2 * move) {
      move_to(last_click + config.hold_ms + move, zoomed_out());
      zoomed = false;
    }
    move_to(c.timestamp_ms, {c.x, c.y, z});
    zoomed = true;
    last_click = c.timestamp_ms;
  }
  if (zoomed) move_to(last_click + config.hold_ms + move, zoomed_out());
}

CameraState CameraPath::at(std::uint64_t t) const {
  // The first key after t; the camera is between the one before it and it.
  const auto next = std::upper_bound(keys_.begin(), keys_.end(), t,
                                     [](std::uint64_t v, const CameraKey& k) { return v < k.t_ms; });
  if (next == keys_.end()) return keys_.back().state;
  if (next == keys_.begin()) return next->state;
  const CameraKey& a = *(next - 1);
  const CameraKey& b = *next;
  const float p = static_cast<float>(t - a.t_ms) / static_cast<float>(b.t_ms - a.t_ms);
  const float s = ease_bezier(p);
  return {lerp(a.state.focus_x, b.state.focus_x, s), lerp(a.state.focus_y, b.state.focus_y, s),
          lerp(a.state.zoom, b.state.zoom, s)};
}

bool camera_settled(const CameraPathConfig& config, std::span<const source::ClickPoint> clicks,
                    std::span<const float> zooms, std::uint64_t known_ms, std::uint64_t t) {
  const std::uint64_t move = config.move_ms;
  // A later click (after known_ms) moves the camera from its time less `move` on.
  if (t + move >= known_ms) return false;
  // The last click the camera went to; the camera zooms out after its hold unless another
  // click comes within 2 * move of the hold's end, which only a click after known_ms can do.
  std::optional<std::uint64_t> last;
  for (std::size_t i = 0; i < clicks.size(); ++i) {
    const float z = std::fmax(zooms.empty() ? config.zoom : zooms[i], 1.0f);
    if (!(z > kNoZoom) && !config.follow) continue;
    last = clicks[i].timestamp_ms;
  }
  if (!last) return true;
  const std::uint64_t hold_end = *last + config.hold_ms;
  return t < hold_end || known_ms >= hold_end + 2 * move;
}

}  // namespace velmora::motion
