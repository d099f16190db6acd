#pragma once
// Draws the pointer of a cursor track over a composed canvas, where the camera shows its
// hotspot and as large as the camera shows the recording's pixels (times the look's scale).
#include <cstdint>
#include <optional>

#include "base/image.hpp"
#include "capture/cursor_track.hpp"
#include "composer/compositor.hpp"
#include "overlay/cursor_path.hpp"

namespace velmora::overlay {

// Blends `shape` over `canvas` with its hotspot pixel's centre at (x, y) (canvas pixels),
// `scale` canvas pixels per shape pixel (bilinear), at `opacity`; nothing outside `clip`.
void draw_cursor_shape(base::RgbaFrame& canvas, const capture::CursorShape& shape, float x, float y, float scale,
                       float opacity, const composer::FrameRect& clip);

// One render's cursor: its path and how it is drawn on each frame.
class CursorOverlay {
 public:
  CursorOverlay(CursorPath path, float scale) : path_(std::move(path)), scale_(scale) {}

  // Draws the pointer at output time `t_ms` on a canvas composed by `compositor` from a
  // recording of `source` size under `camera`, clipped to the recording's window.
  void draw(base::RgbaFrame& canvas, const composer::Compositor& compositor, capture::FrameSize source,
            const motion::CameraState& camera, std::uint64_t t_ms) const;

  const CursorPath& path() const { return path_; }
  CursorPath& path() { return path_; }

 private:
  CursorPath path_;
  float scale_;
};

}  // namespace velmora::overlay
