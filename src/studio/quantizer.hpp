#pragma once
// Colour reduction for GIF frames. Works on the frame's colour histogram: a frame with at
// most 256 colours keeps them exactly; otherwise the histogram is split by variance into 256
// boxes, refined with weighted k-means, and every colour maps to its nearest palette entry.
#include <array>
#include <cstdint>
#include <vector>

#include "capture/frame.hpp"

namespace velmora::studio {

struct IndexedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::array<std::uint8_t, 3>> palette;  // at most 256 entries
  std::vector<std::uint8_t> indices;                 // one per pixel
};

IndexedImage quantize(const capture::RgbaFrame& frame);
// The same with a palette of at most `max_colours` entries (clamped to 1..256), for callers that reserve
// palette entries of their own, such as a transparent index.
IndexedImage quantize(const capture::RgbaFrame& frame, std::size_t max_colours);

}  // namespace velmora::studio
