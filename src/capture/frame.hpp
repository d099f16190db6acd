#pragma once
#include <cstdint>
#include <vector>

namespace velmora::capture {

// A picture of 8-bit RGBA pixels, row by row from the top-left.
struct RgbaFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  RgbaFrame() = default;
  RgbaFrame(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4) {}

  std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
};

// Every frame the program records, synthesises and renders has this size (720p), and a
// recording has this many frames a second.
inline constexpr std::uint32_t kFrameWidth = 1280;
inline constexpr std::uint32_t kFrameHeight = 720;
inline constexpr std::uint32_t kFramesPerSecond = 15;
// The middle of the frame (640, 360): where a camera that follows no click looks.
inline constexpr float kFrameCentreX = kFrameWidth / 2.0f;
inline constexpr float kFrameCentreY = kFrameHeight / 2.0f;

}  // namespace velmora::capture
