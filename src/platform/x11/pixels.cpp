#include "platform/x11/pixels.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace velmora::platform::x11 {

namespace {

// The shift of an 8-bit mask at a byte boundary, if it is one.
std::optional<std::uint8_t> byte_shift(std::uint32_t mask) {
  for (std::uint8_t shift = 0; shift <= 24; shift += 8) {
    if (mask == (0xffu << shift)) return shift;
  }
  return std::nullopt;
}

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%06x", v);
  return text;
}

}  // namespace

base::Outcome<PixelLayout> layout_for(const PixelFormat& f) {
  const std::string described = "depth " + std::to_string(f.depth) + ", " + std::to_string(f.bits_per_pixel) +
                                " bits per pixel, masks red " + hex(f.red_mask) + " green " + hex(f.green_mask) +
                                " blue " + hex(f.blue_mask);
  if (!f.true_color) {
    return base::unexpected("The screen uses a colour palette (" + described +
                           "); only TrueColor screens of 24 or 32 bits can be captured");
  }
  if (f.bits_per_pixel != 24 && f.bits_per_pixel != 32) {
    return base::unexpected("The screen's pixel format (" + described +
                           ") is not supported; only 24- and 32-bit TrueColor screens can be captured");
  }
  const auto r = byte_shift(f.red_mask), g = byte_shift(f.green_mask), b = byte_shift(f.blue_mask);
  const std::uint32_t limit = f.bits_per_pixel == 24 ? 16 : 24;
  if (!r || !g || !b || *r == *g || *g == *b || *r == *b || *r > limit || *g > limit || *b > limit) {
    return base::unexpected("The screen's colour masks (" + described +
                           ") are not one byte per channel; this format cannot be captured");
  }
  return PixelLayout{static_cast<std::uint8_t>(f.bits_per_pixel / 8), f.msb_first, *r, *g, *b};
}

std::size_t row_stride(const PixelFormat& f, std::uint32_t width) {
  const std::size_t pad = std::max<std::size_t>(f.scanline_pad, 8);
  const std::size_t bits = static_cast<std::size_t>(width) * f.bits_per_pixel;
  return (bits + pad - 1) / pad * pad / 8;
}

void convert_to_rgba(const std::uint8_t* image, std::size_t stride, const PixelLayout& layout,
                     base::RgbaFrame& frame) {
  const std::uint32_t w = frame.width;
  const bool common = layout.bytes_per_pixel == 4 && !layout.msb_first && layout.red_shift == 16 &&
                      layout.green_shift == 8 && layout.blue_shift == 0 && std::endian::native == std::endian::little;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const std::uint8_t* src = image + static_cast<std::size_t>(y) * stride;
    std::uint8_t* dst = frame.at(0, y);
    if (common) {
      // BGRX in memory: swap red and blue, set alpha, four bytes at a time (the compiler turns
      // this loop into byte shuffles).
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint32_t v;
        std::memcpy(&v, src + 4 * x, 4);
        const std::uint32_t out = ((v >> 16) & 0xffu) | (v & 0xff00u) | ((v & 0xffu) << 16) | 0xff000000u;
        std::memcpy(dst + 4 * x, &out, 4);
      }
      continue;
    }
    const std::uint32_t bpp = layout.bytes_per_pixel;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = src + bpp * x;
      std::uint32_t v = 0;
      if (layout.msb_first) {
        for (std::uint32_t i = 0; i < bpp; ++i) v = (v << 8) | p[i];
      } else {
        for (std::uint32_t i = bpp; i-- > 0;) v = (v << 8) | p[i];
      }
      dst[4 * x + 0] = static_cast<std::uint8_t>(v >> layout.red_shift);
      dst[4 * x + 1] = static_cast<std::uint8_t>(v >> layout.green_shift);
      dst[4 * x + 2] = static_cast<std::uint8_t>(v >> layout.blue_shift);
      dst[4 * x + 3] = 255;
    }
  }
}

void blend_cursor(base::RgbaFrame& frame, const CursorImage& cursor, std::int32_t origin_x,
                  std::int32_t origin_y) {
  if (cursor.argb.size() < static_cast<std::size_t>(cursor.width) * cursor.height) return;
  // Screen position of the cursor picture's top-left pixel, in frame pixels.
  const std::int64_t left = std::int64_t{cursor.pointer_x} - cursor.hot_x - origin_x;
  const std::int64_t top = std::int64_t{cursor.pointer_y} - cursor.hot_y - origin_y;
  const std::int64_t x0 = std::max<std::int64_t>(left, 0);
  const std::int64_t y0 = std::max<std::int64_t>(top, 0);
  const std::int64_t x1 = std::min<std::int64_t>(left + cursor.width, frame.width);
  const std::int64_t y1 = std::min<std::int64_t>(top + cursor.height, frame.height);
  for (std::int64_t y = y0; y < y1; ++y) {
    const std::uint32_t* row = cursor.argb.data() + static_cast<std::size_t>(y - top) * cursor.width;
    for (std::int64_t x = x0; x < x1; ++x) {
      const std::uint32_t p = row[x - left];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* d = frame.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      const std::uint32_t keep = 255 - a;
      const std::uint32_t src[3] = {(p >> 16) & 0xffu, (p >> 8) & 0xffu, p & 0xffu};
      for (int i = 0; i < 3; ++i) {
        // Premultiplied: the colour already carries its alpha.
        const std::uint32_t v = src[i] + (d[i] * keep + 127) / 255;
        d[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
      }
      d[3] = 255;
    }
  }
}

}  // namespace velmora::platform::x11
