#pragma once
// The auto-zoom camera: eases towards each click, holds, and eases back out.
#include <cstdint>
#include <span>

#include "capture/recorder.hpp"

namespace velmora::motion {

struct ZoomConfig {
  std::uint64_t zoom_in_ms = 450;
  std::uint64_t hold_ms = 1200;
  float frame_width = static_cast<float>(capture::kFrameWidth);
  float frame_height = static_cast<float>(capture::kFrameHeight);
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
                      std::span<const capture::ClickPoint> clicks);

}  // namespace velmora::motion
