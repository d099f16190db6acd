#pragma once
// The fixed geometry and rate of captured frames.
#include <cstdint>

namespace velmora::source {

inline constexpr std::uint32_t kFrameWidth = 1280;
inline constexpr std::uint32_t kFrameHeight = 720;
inline constexpr std::uint32_t kFramesPerSecond = 15;
inline constexpr float kFrameCentreX = kFrameWidth / 2.0f;
inline constexpr float kFrameCentreY = kFrameHeight / 2.0f;

}  // namespace velmora::source
