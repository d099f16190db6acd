#include "source/synthesis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "source/frame_geometry.hpp"

namespace velmora::source {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

std::vector<std::uint8_t> row_of(std::uint32_t split, Pixel left, Pixel right) {
  std::vector<std::uint8_t> row(static_cast<std::size_t>(kFrameWidth) * 4);
  for (std::uint32_t x = 0; x < kFrameWidth; ++x) std::memcpy(row.data() + x * 4, (x < split ? left : right).data(), 4);
  return row;
}

// Writes a picture whose rows above `top` are split into two colours at `top_split`, and
// whose rows below are split at `body_split`; every row of a region is identical. A buffer
// of the right size is written over; otherwise rows are appended to an emptied one, so a
// fresh picture is never zeroed first.
void banded_into(base::RgbaFrame& f, std::uint32_t top, std::uint32_t top_split, Pixel top_left,
                 Pixel top_right, std::uint32_t body_split, Pixel body_left, Pixel body_right) {
  const auto head = row_of(top_split, top_left, top_right);
  const auto body = row_of(body_split, body_left, body_right);
  const std::size_t size = static_cast<std::size_t>(kFrameWidth) * kFrameHeight * 4;
  f.width = kFrameWidth;
  f.height = kFrameHeight;
  if (f.pixels.size() == size) {
    for (std::uint32_t y = 0; y < kFrameHeight; ++y)
      std::memcpy(f.pixels.data() + static_cast<std::size_t>(y) * head.size(), (y < top ? head : body).data(),
                  head.size());
    return;
  }
  f.pixels.clear();
  f.pixels.reserve(size);
  for (std::uint32_t y = 0; y < kFrameHeight; ++y) {
    const auto& row = y < top ? head : body;
    f.pixels.insert(f.pixels.end(), row.begin(), row.end());
  }
}

base::RgbaFrame banded_picture(std::uint32_t top, std::uint32_t top_split, Pixel top_left,
                               Pixel top_right, std::uint32_t body_split, Pixel body_left,
                               Pixel body_right) {
  base::RgbaFrame f;
  banded_into(f, top, top_split, top_left, top_right, body_split, body_left, body_right);
  return f;
}

}  // namespace

std::uint32_t frame_count_for(std::uint64_t duration_ms) {
  const float d = static_cast<float>(duration_ms);
  const float n = std::max(d / 1000.0f * static_cast<float>(kFramesPerSecond), 10.0f);
  // Saturating conversion: n is at least 10 and finite here.
  const auto count = n >= 4294967295.0f ? 4294967295u : static_cast<std::uint32_t>(n);
  return std::min<std::uint32_t>(count, 60);
}

std::uint8_t content_level(std::uint32_t index, std::uint32_t count) {
  const float c = static_cast<float>(index) / static_cast<float>(count) * 5.0f + 15.0f;
  return static_cast<std::uint8_t>(std::clamp(c, 0.0f, 255.0f));
}

base::RgbaFrame synthesize_desktop_frame(std::uint8_t c) {
  base::RgbaFrame f;
  synthesize_desktop_frame_into(f, c);
  return f;
}

void synthesize_desktop_frame_into(base::RgbaFrame& frame, std::uint8_t c) {
  const auto c2 = static_cast<std::uint8_t>(std::min(255, c + 2));
  const auto c5 = static_cast<std::uint8_t>(std::min(255, c + 5));
  banded_into(frame, 40, kFrameWidth, {30, 30, 36, 255}, {30, 30, 36, 255}, 200, {24, 24, 28, 255},
              {c, c2, c5, 255});
}

std::vector<base::RgbaFrame> synthesize_frames(std::uint32_t count) {
  std::vector<base::RgbaFrame> frames;
  frames.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i)
    frames.push_back(synthesize_desktop_frame(content_level(i, count)));
  return frames;
}

base::RgbaFrame synthesize_snapshot_frame() {
  return banded_picture(36, 80, {239, 68, 68, 255}, {28, 31, 38, 255}, 220, {22, 27, 34, 255},
                        {13, 17, 23, 255});
}

FrameRead SyntheticDesktopSource::read_next(base::RgbaFrame& frame) {
  if (next_ >= count_) return FrameRead::end();
  const std::uint32_t index = next_++;
  frame_at(index, frame);
  return FrameRead::frame(frame_time_ms(index, fps_));
}

void SyntheticDesktopSource::frame_at(std::uint32_t index, base::RgbaFrame& frame) const {
  synthesize_desktop_frame_into(frame, content_level(index, count_));
}

}  // namespace velmora::source
