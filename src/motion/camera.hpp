#pragma once
// The auto-zoom camera: eases towards each click, holds, and eases back out.
#include <cstdint>
#include <span>
#include <vector>

#include "source/click.hpp"
#include "source/frame_geometry.hpp"

namespace velmora::motion {

struct ZoomConfig {
  std::uint64_t zoom_in_ms = 450;
  std::uint64_t hold_ms = 1200;
  float frame_width = static_cast<float>(source::kFrameWidth);
  float frame_height = static_cast<float>(source::kFrameHeight);
  float max_zoom = 1.85f;
};

struct CameraState {
  float focus_x = 0.0f;
  float focus_y = 0.0f;
  float zoom = 1.0f;
};

// Cubic Bezier with control values 0, 0, 1, 1: 3p^2 - 2p^3.
float ease_bezier(float p);

CameraState camera_at(const ZoomConfig& config, std::uint64_t t_ms,
                      std::span<const source::ClickPoint> clicks);

}  // namespace velmora::motion

namespace velmora::motion {

// The camera of users' recordings, planned from the whole click list at once: it zooms in so that
// the zoom has arrived when a click happens, pans at the same zoom to a click that comes while it
// is zoomed (or would be zooming out), and zooms out only after `hold_ms` without clicks. Between
// its keyframes it moves on a smoothstep ease, so it starts and stops every move at rest.
struct CameraPathConfig {
  float frame_width = static_cast<float>(source::kFrameWidth);
  float frame_height = static_cast<float>(source::kFrameHeight);
  float zoom = 1.85f;            // the clicks' zoom unless a click says otherwise; 1: no zoom
  std::uint64_t hold_ms = 1200;  // zoomed this long after the last click of a run
  std::uint64_t move_ms = 450;   // one zoom in, pan or zoom out
  // For a view narrower than the frame (a portrait cut of a wide recording): every click moves
  // the view, also unzoomed, and zooming out leaves the view where the action was.
  bool follow = false;
};

struct CameraKey {
  std::uint64_t t_ms = 0;
  CameraState state;
};

class CameraPath {
 public:
  // `clicks` in time order; `zooms` is empty (every click at config.zoom) or one factor per
  // click, 1 (or less) for a click the camera does not go to.
  CameraPath(const CameraPathConfig& config, std::span<const source::ClickPoint> clicks,
             std::span<const float> zooms = {});
  CameraState at(std::uint64_t t_ms) const;
  // Never empty; times never decrease. Between two keys the camera eases from one to the next.
  const std::vector<CameraKey>& keys() const { return keys_; }

 private:
  std::vector<CameraKey> keys_;
};

// The camera's look-ahead, for a path planned while the clicks still arrive. A click at c moves
// the camera from c - move_ms on, and one that comes within 2 * move_ms of the end of a hold
// turns that zoom-out into a pan, so the camera at t depends on the clicks up to t + 2 * move_ms
// at most, and in most places on those up to t + move_ms. True when the path from `clicks`,
// every click up to `known_ms` included, gives at `t` what the path from every click of the
// recording will give, whatever the later clicks are (`zooms` as for CameraPath).
bool camera_settled(const CameraPathConfig& config, std::span<const source::ClickPoint> clicks,
                    std::span<const float> zooms, std::uint64_t known_ms, std::uint64_t t);

}  // namespace velmora::motion
