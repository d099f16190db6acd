#pragma once
// The largest picture an input recording may have. Sizes come from the file's own header, and
// a few bytes can claim a picture of gigabytes: every reader checks them before it allocates.
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::media {

inline constexpr std::uint32_t kMaxPictureSide = 8192;

// Nothing for a size within the limit, else the reason to put after the picture's name:
// "is 30000x30000, larger than the 8192×8192 a recording may be".
inline std::optional<std::string> oversized_picture(std::uint64_t width, std::uint64_t height) {
  if (width <= kMaxPictureSide && height <= kMaxPictureSide) return std::nullopt;
  return "is " + std::to_string(width) + "x" + std::to_string(height) + ", larger than the " +
         std::to_string(kMaxPictureSide) + "\u00d7" + std::to_string(kMaxPictureSide) + " a recording may be";
}

}  // namespace velmora::media
