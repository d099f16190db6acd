#pragma once
// Frames a recorded picture on a gradient canvas: crop by the camera, scale, shadow band,
// rounded corners and an optional click halo.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/image.hpp"
#include "source/frame_geometry.hpp"
#include "composer/scaler.hpp"
#include "motion/camera.hpp"

namespace velmora::composer {

// One gradient end, each channel 0..255 in single precision: the gradient interpolates in floats.
struct GradientColour {
  float r = 0.0f, g = 0.0f, b = 0.0f;
};

struct GradientColours {
  GradientColour start;
  GradientColour end;
};

// Where the recording goes inside the padded area.
enum class Framing {
  FillPadding,  // the whole padded area, whatever the recording's aspect (the synthetic pictures)
  FitAspect,    // the recording's own aspect, fitted and centred inside the padded area
  CoverPadding, // the whole padded area, showing a window of the recording cut to its shape
};

// How the framed window sits on the canvas.
enum class WindowFinish {
  Flat,  // a hard-edged shadow band and corners cut pixel by pixel (the synthetic pictures)
  Soft,  // a blurred drop shadow, anti-aliased corners and a thin light edge (users' recordings)
};

struct CanvasConfig {
  std::uint32_t width = source::kFrameWidth;
  std::uint32_t height = source::kFrameHeight;
  // The studio's usual padding and corner radius; callers take theirs from the theme catalogue.
  std::uint32_t padding = 48;
  std::uint32_t corner_radius = 16;
  GradientColours colours;
  Framing framing = Framing::FillPadding;
  ScaleFilter filter = ScaleFilter::Nearest;
  WindowFinish finish = WindowFinish::Flat;
  bool shadow = true;  // with the soft finish: whether the window casts its shadow
  // A picture of any size, scaled to cover the canvas (centred, cut to its shape), painted
  // instead of the gradient.
  std::shared_ptr<const base::RgbaFrame> backdrop;
};

struct ClickHalo {
  float center_x = 0.0f;
  float center_y = 0.0f;
  float radius = 0.0f;
};

struct CanvasPoint {
  float x = 0.0f;
  float y = 0.0f;
};

// A click's ripple: a white ring with a dark rim, so that it shows on light and dark content.
struct ClickRipple {
  float center_x = 0.0f;
  float center_y = 0.0f;
  float radius = 0.0f;
  float opacity = 1.0f;  // 0..1
  float thickness = 3.0f;  // of the white ring; the dark rim adds half as much on each side
};

// Blends the ripple over `canvas`, its edges anti-aliased, clipped to the canvas.
void draw_ripple(base::RgbaFrame& canvas, const ClickRipple& ripple);

// The ripple of a click `elapsed_ms` ago (nothing once it has faded, after kRippleMs), at `at` on
// a canvas of this size: it grows from a dot to a ring of 44 pixels on a 720-pixel short side.
inline constexpr std::uint64_t kRippleMs = 400;
std::optional<ClickRipple> ripple_at(std::uint64_t elapsed_ms, CanvasPoint at, std::uint32_t canvas_width,
                                     std::uint32_t canvas_height);

// The largest rectangle of the source's aspect (to the nearest pixel) inside the canvas less its
// padding, centred, with an odd pixel left over going to the right and bottom. Empty when the
// padding leaves no room or the source has no pixels.
FrameRect fitted_rect(std::uint32_t canvas_width, std::uint32_t canvas_height, std::uint32_t padding,
                      std::uint32_t source_width, std::uint32_t source_height);

// The camera's view of a source of the given size, always inside it (at least 10 pixels a side
// when the source has that much).
CropWindow crop_window(std::uint32_t source_width, std::uint32_t source_height,
                       const motion::CameraState& camera);

// The camera's view cut to `aspect` (width / height): unzoomed, the largest window of that shape
// inside the source; zoomed, that window shrunk by the zoom; always inside the source.
CropWindow cover_crop_window(std::uint32_t source_width, std::uint32_t source_height,
                             const motion::CameraState& camera, float aspect);

// Where a point of the source (in source pixels, e.g. a click) lands on the canvas once `crop`
// is scaled into `rect`: the crop's origin goes to the rect's origin, its far end to the rect's.
CanvasPoint map_to_canvas(const CropWindow& crop, const FrameRect& rect, float source_x, float source_y);

// Reuses the gradient across the frames of one render; compose() gives exactly what
// compose_frame() gives. Safe to use from several threads at once.
class Compositor {
 public:
  explicit Compositor(const CanvasConfig& config);
  base::RgbaFrame compose(const base::RgbaFrame& source, const motion::CameraState& camera,
                          const std::optional<ClickHalo>& halo) const;
  // The same picture, written into `canvas` (reusing its buffer when it has the right size).
  void compose_into(base::RgbaFrame& canvas, const base::RgbaFrame& source,
                    const motion::CameraState& camera, const std::optional<ClickHalo>& halo) const;
  // The same for a picture of a source of `full_width` x `full_height` that came at another size
  // (a video shrunk in its conversion): framed as that source is, the camera's view of it scaled
  // to the picture. A picture at the framed rectangle's size under a camera that shows it whole
  // is copied into the window as it is.
  void compose_into(base::RgbaFrame& canvas, const base::RgbaFrame& source, std::uint32_t full_width,
                    std::uint32_t full_height, const motion::CameraState& camera,
                    const std::optional<ClickHalo>& halo) const;
  // Makes ahead what framing a source of this size first needs (the soft finish's layer), so that
  // one thread may make it while another reads the first picture; compose_into would make it on
  // first use otherwise. Safe beside compose_into on other threads.
  void prepare(std::uint32_t source_width, std::uint32_t source_height) const;
  // The canvas rectangle a source of this size is framed in.
  FrameRect frame_rect(std::uint32_t source_width, std::uint32_t source_height) const;
  // map_to_canvas for a source of this size under this camera.
  CanvasPoint to_canvas(std::uint32_t source_width, std::uint32_t source_height,
                        const motion::CameraState& camera, float source_x, float source_y) const;
  const CanvasConfig& config() const { return config_; }
  // The window of a source of this size the camera shows.
  CropWindow view(std::uint32_t source_width, std::uint32_t source_height, const motion::CameraState& camera) const;

  // What the soft finish computes once for a window rectangle and reuses for every frame: the
  // background with the shadow cast on it, the columns of each row the window covers at all,
  // and the pixels of its rim, which are blended with the background by their coverage.
  struct RimPixel {
    std::uint32_t x = 0, y = 0;  // canvas pixel
    float coverage = 0.0f;       // of the window, 0..1
    float edge = 0.0f;           // of the light edge over the window, 0..1
  };
  struct SoftLayer {
    FrameRect rect;
    base::RgbaFrame background;
    std::vector<RowSpan> spans;
    std::vector<RimPixel> rim;
  };
  // The layer for this rectangle, made on first use (safe from several threads at once).
  std::shared_ptr<const SoftLayer> soft_layer(const FrameRect& rect) const;

 private:
  struct LayerCache {
    std::mutex mutex;
    std::shared_ptr<const SoftLayer> layer;
  };
  CanvasConfig config_;
  base::RgbaFrame gradient_;
  std::shared_ptr<LayerCache> cache_ = std::make_shared<LayerCache>();
};

// The soft shadow's darkness (0..1) at each canvas pixel for a window at `rect` with corner
// radius `radius`: offset (0, 25), blur 50, spread -12, black at 0.8 on a 720-pixel short side,
// scaled with the canvas's short side.
std::vector<float> soft_shadow(std::uint32_t canvas_width, std::uint32_t canvas_height, const FrameRect& rect,
                               float radius);

base::RgbaFrame compose_frame(const CanvasConfig& config, const base::RgbaFrame& source,
                              const motion::CameraState& camera,
                              const std::optional<ClickHalo>& halo);

}  // namespace velmora::composer
