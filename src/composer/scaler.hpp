#pragma once
// Scales a window of a picture into a rectangle of another: the exact nearest-neighbour rule of
// the synthetic pipeline, or a smooth filter that keeps real screen text readable.
#include <cstdint>
#include <span>

#include "base/image.hpp"

namespace velmora::composer {

enum class ScaleFilter {
  Nearest,  // source pixel k / width × crop width + crop x, truncated; the synthetic pictures' rule
  Smooth,   // per axis: area average when shrinking, bilinear when enlarging or keeping the size
};

// A rectangle of whole canvas pixels.
struct FrameRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameRect&) const = default;
};

// A window of the source in source pixels; it lies inside the source.
struct CropWindow {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};

// Float to index: truncates towards zero, saturating at both ends of the unsigned range.
std::uint32_t saturate_index(float v);

// Columns [first, last) of one rect row that are written, counted from the rect's left edge.
struct RowSpan {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// Scales `crop` of `source` into `rect` of `target`. `spans` is empty (every row whole) or holds
// one span per rect row; nothing outside the rect, nor outside the spans, is written. The rect
// must lie inside the target and the source must have pixels.
void scale_into(const base::RgbaFrame& source, const CropWindow& crop, base::RgbaFrame& target,
                const FrameRect& rect, ScaleFilter filter, std::span<const RowSpan> spans = {});

// The source pixels the smooth filter of scale_into reads to scale `crop` into a rect of
// `width` x `height`: the crop and the filter's taps past its edges. The pixels outside it do not
// change the result, so a source needs to be right only inside it (a video source converts only
// that much of a picture under a zoomed camera). Empty when the rect or the source has no pixels.
FrameRect smooth_footprint(std::uint32_t source_width, std::uint32_t source_height, const CropWindow& crop,
                           std::uint32_t width, std::uint32_t height);

// The smooth filter of scale_into with the rect's rows shared out among `threads` threads
// (the caller's included; 0 or 1 for the caller's alone). The bytes are the same for every
// thread count: scale_into picks one from the processors the process may use.
void scale_smooth_threads(const base::RgbaFrame& source, const CropWindow& crop, base::RgbaFrame& target,
                          const FrameRect& rect, unsigned threads, std::span<const RowSpan> spans = {});

}  // namespace velmora::composer
