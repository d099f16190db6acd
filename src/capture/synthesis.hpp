#pragma once
// The synthetic desktop pictures that stand in for screen content.
#include <cstdint>
#include <vector>

#include "capture/frame.hpp"

namespace velmora::capture {

// Number of frames for a session: 15 per second, between 10 and 60.
std::uint32_t frame_count_for(std::uint64_t duration_ms);

// Content brightness of frame `index` out of `count` (15 rising to at most 19).
std::uint8_t content_level(std::uint32_t index, std::uint32_t count);

// One recorded desktop frame: title bar, sidebar, content area at the given level.
RgbaFrame synthesize_desktop_frame(std::uint8_t level);

std::vector<RgbaFrame> synthesize_frames(std::uint32_t count);

// The desktop picture that a snapshot frames.
RgbaFrame synthesize_snapshot_frame();

}  // namespace velmora::capture
