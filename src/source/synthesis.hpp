#pragma once
// The synthetic desktop pictures that stand in for screen content.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/image.hpp"
#include "source/frame_geometry.hpp"
#include "source/frame_source.hpp"

namespace velmora::source {

// Number of frames for a session: 15 per second, between 10 and 60.
std::uint32_t frame_count_for(std::uint64_t duration_ms);

// Content brightness of frame `index` out of `count` (15 rising to at most 19).
std::uint8_t content_level(std::uint32_t index, std::uint32_t count);

// One recorded desktop frame: title bar, sidebar, content area at the given level.
base::RgbaFrame synthesize_desktop_frame(std::uint8_t level);
// The same picture written into `frame`, reusing its buffer when it already has the size.
void synthesize_desktop_frame_into(base::RgbaFrame& frame, std::uint8_t level);

// All `count` frames of a session at once: what SyntheticDesktopSource gives one by one.
std::vector<base::RgbaFrame> synthesize_frames(std::uint32_t count);

// The desktop picture that a snapshot frames.
base::RgbaFrame synthesize_snapshot_frame();

// A recorded session's pictures, made when they are read: `count` desktop frames of
// kFrameWidth x kFrameHeight at `fps`, frame i at content_level(i, count). Besides reading in
// order it gives any frame by index, so several readers can share one recipe.
class SyntheticDesktopSource final : public FrameSource {
 public:
  explicit SyntheticDesktopSource(std::uint32_t count, std::uint32_t fps = kFramesPerSecond)
      : count_(count), fps_(fps) {}

  FrameSize frame_size() const override { return {kFrameWidth, kFrameHeight}; }
  std::optional<std::uint32_t> frame_rate() const override { return fps_; }
  std::optional<std::uint64_t> frame_count() const override { return count_; }
  FrameRead read_next(base::RgbaFrame& frame) override;

  // Frame `index` (below the count) into `frame`, without moving the reading position.
  void frame_at(std::uint32_t index, base::RgbaFrame& frame) const;

 private:
  std::uint32_t count_;
  std::uint32_t fps_;
  std::uint32_t next_ = 0;
};

}  // namespace velmora::source
