#pragma once
// Reading pixels back: one pixel of a frame, the likeness of two images, a PNG file's pixels.
#include <cstdint>
#include <string>
#include <vector>

#include "capture/frame.hpp"

namespace velmora::testing {

// The RGBA values of the pixel at (x, y), as ints so that a failed comparison prints numbers.
std::vector<int> pixel(const capture::RgbaFrame& frame, std::uint32_t x, std::uint32_t y);

// Peak signal-to-noise ratio in dB over the colour channels of two RGBA buffers of one size
// (alpha is left out); infinity when they are equal.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

struct PngImage {
  bool ok = false;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
PngImage read_png(const std::string& path);

}  // namespace velmora::testing
