#include "media/media_inputs.hpp"

#include <cmath>
#include <cstdlib>

namespace velmora::testing {

bool run_ffmpeg(const std::string& args) {
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

int index_of_colour(const base::RgbaFrame& frame, std::uint32_t x, std::uint32_t y, int tolerance) {
  const std::uint8_t* p = frame.at(x, y);
  if (p[3] != 255) return -1;
  const int low = static_cast<int>(std::lround(p[0] / 16.0));
  const int high = static_cast<int>(std::lround(p[1] / 64.0));
  if (low > 15 || std::abs(p[0] - 16 * low) > tolerance || std::abs(p[1] - 64 * high) > tolerance ||
      std::abs(p[2] - 128) > tolerance)
    return -1;
  return low + 16 * high;
}

int frame_index(const base::RgbaFrame& frame, int tolerance) {
  const std::uint32_t w = frame.width, h = frame.height;
  // Away from the edges by a few pixels, where lossy codecs blur least.
  const std::uint32_t points[5][2] = {{w / 2, h / 2}, {4, 4}, {w - 5, 4}, {4, h - 5}, {w - 5, h - 5}};
  const int index = index_of_colour(frame, points[0][0], points[0][1], tolerance);
  for (const auto& p : points)
    if (index_of_colour(frame, p[0], p[1], tolerance) != index) return -1;
  return index;
}

}  // namespace velmora::testing
