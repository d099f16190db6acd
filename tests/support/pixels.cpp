#include "support/pixels.hpp"

#include <png.h>

#include <cmath>

namespace velmora::testing {

std::vector<int> pixel(const capture::RgbaFrame& frame, std::uint32_t x, std::uint32_t y) {
  const auto* p = frame.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double se = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
    ++n;
  }
  if (se == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

PngImage read_png(const std::string& path) {
  PngImage out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  out.ok = png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) != 0;
  out.width = image.width;
  out.height = image.height;
  return out;
}

}  // namespace velmora::testing
