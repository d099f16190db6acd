#pragma once
// Frames a recorded picture on the themed gradient canvas: crop by the camera, scale,
// shadow band, rounded corners and an optional click halo.
#include <cstdint>
#include <optional>

#include "capture/frame.hpp"
#include "motion/camera.hpp"
#include "studio/theme.hpp"

namespace velmora::composer {

struct CanvasConfig {
  std::uint32_t width = capture::kFrameWidth;
  std::uint32_t height = capture::kFrameHeight;
  std::uint32_t padding = studio::kDefaultPadding;
  std::uint32_t corner_radius = studio::kDefaultCornerRadius;
  studio::CanvasTheme theme = studio::CanvasTheme::EmeraldGold;
};

struct ClickHalo {
  float center_x = 0.0f;
  float center_y = 0.0f;
  float radius = 0.0f;
};

// Float to index: truncates towards zero, saturating at both ends of the unsigned range.
std::uint32_t saturate_index(float v);

// Reuses the themed gradient across the frames of one render; compose() gives exactly
// what compose_frame() gives.
class Compositor {
 public:
  explicit Compositor(const CanvasConfig& config);
  capture::RgbaFrame compose(const capture::RgbaFrame& source, const motion::CameraState& camera,
                             const std::optional<ClickHalo>& halo) const;
  // The same picture, written into `canvas` (reusing its buffer when it has the right size).
  void compose_into(capture::RgbaFrame& canvas, const capture::RgbaFrame& source,
                    const motion::CameraState& camera, const std::optional<ClickHalo>& halo) const;
  const CanvasConfig& config() const { return config_; }

 private:
  CanvasConfig config_;
  capture::RgbaFrame gradient_;
};

capture::RgbaFrame compose_frame(const CanvasConfig& config, const capture::RgbaFrame& source,
                                 const motion::CameraState& camera,
                                 const std::optional<ClickHalo>& halo);

}  // namespace velmora::composer
