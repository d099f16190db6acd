#pragma once
// The X server's pixel layout and its translation to RGBA, and the cursor painted over a grab.
// Plain functions on memory, apart from any connection, so every layout can be checked.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/image.hpp"
#include "base/outcome.hpp"

namespace velmora::platform::x11 {

// What a screen's image bytes mean, as the connection setup and the root visual say.
struct PixelFormat {
  std::uint8_t depth = 24;
  std::uint8_t bits_per_pixel = 32;
  std::uint8_t scanline_pad = 32;  // bits each row is padded to
  bool msb_first = false;          // image byte order
  bool true_color = true;          // TrueColor or DirectColor visual
  std::uint32_t red_mask = 0xff0000;
  std::uint32_t green_mask = 0x00ff00;
  std::uint32_t blue_mask = 0x0000ff;
};

// How to take the three 8-bit channels out of a pixel value.
struct PixelLayout {
  std::uint8_t bytes_per_pixel = 4;
  bool msb_first = false;
  std::uint8_t red_shift = 16;
  std::uint8_t green_shift = 8;
  std::uint8_t blue_shift = 0;
};

// A layout for 24- and 32-bit pixels whose colour masks are whole bytes; a failure that names
// the format otherwise (palette visuals, 15/16-bit colour).
base::Outcome<PixelLayout> layout_for(const PixelFormat& format);

// Bytes of one image row of `width` pixels.
std::size_t row_stride(const PixelFormat& format, std::uint32_t width);

// Turns an image of frame.width x frame.height pixels, rows `stride` bytes apart, into RGBA
// with alpha 255.
void convert_to_rgba(const std::uint8_t* image, std::size_t stride, const PixelLayout& layout,
                     base::RgbaFrame& frame);

// The pointer's picture as XFixes gives it: premultiplied ARGB, one 32-bit value per pixel,
// with the hotspot (the pixel that sits at the pointer position) inside it.
struct CursorImage {
  std::int32_t pointer_x = 0;  // screen position of the pointer
  std::int32_t pointer_y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  std::vector<std::uint32_t> argb;
};

// Paints the cursor over `frame`, whose top-left pixel is the screen position
// (origin_x, origin_y); the parts outside the frame are left out.
void blend_cursor(base::RgbaFrame& frame, const CursorImage& cursor, std::int32_t origin_x,
                  std::int32_t origin_y);

}  // namespace velmora::platform::x11
