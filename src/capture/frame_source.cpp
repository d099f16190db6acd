#include "capture/frame_source.hpp"

namespace velmora::capture {

std::uint64_t frame_time_ms(std::size_t index, std::uint32_t fps) {
  const float t = static_cast<float>(index) / static_cast<float>(fps) * 1000.0f;
  if (!(t > 0.0f)) return 0;
  if (t >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(t);
}

}  // namespace velmora::capture
