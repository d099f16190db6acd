#pragma once
// Draws the pointer of a cursor track over a composed canvas, where the camera shows its
// hotspot and as large as the camera shows the recording's pixels (times the look's scale).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/image.hpp"
#include "source/cursor_track.hpp"
#include "composer/compositor.hpp"
#include "overlay/cursor_path.hpp"

namespace velmora::overlay {

// Blends `shape` over `canvas` with its hotspot pixel's centre at (x, y) (canvas pixels),
// `scale` canvas pixels per shape pixel (bilinear), at `opacity`; nothing outside `clip`.
void draw_cursor_shape(base::RgbaFrame& canvas, const source::CursorShape& shape, float x, float y, float scale,
                       float opacity, const composer::FrameRect& clip);

// The pointer as one frame shows it, in canvas pixels: where its hotspot goes, how large and
// how opaque it is, and the window it is clipped to. Holds its shape, so that it can be drawn
// later, on any thread, while the path grows.
struct CursorMark {
  std::shared_ptr<const source::CursorShape> shape;
  float x = 0.0f;
  float y = 0.0f;
  float scale = 1.0f;
  float opacity = 1.0f;
  composer::FrameRect clip;
};

// Blends the mark over `canvas` (draw_cursor_shape).
void draw_cursor_mark(base::RgbaFrame& canvas, const CursorMark& mark);

// One render's cursor: its path and how it is drawn on each frame.
class CursorOverlay {
 public:
  CursorOverlay(CursorPath path, float scale) : path_(std::move(path)), scale_(scale) {}

  // The pointer at output time `t_ms` on a canvas composed by `compositor` from a recording of
  // `source` size under `camera`; nothing when none shows. The path's spring is worked out as
  // far as asked, so ask in time order on one thread; the mark itself is drawn anywhere.
  std::optional<CursorMark> mark_at(const composer::Compositor& compositor, source::FrameSize source,
                                    const motion::CameraState& camera, std::uint64_t t_ms);

  const CursorPath& path() const { return path_; }
  CursorPath& path() { return path_; }

 private:
  CursorPath path_;
  float scale_;
  // The track's shapes as the marks hold them, one copy each, made when first shown.
  std::vector<std::shared_ptr<const source::CursorShape>> shapes_;
};

}  // namespace velmora::overlay
