#pragma once
// What a recording session produces, without the session machinery (no Asio).
#include <cstdint>
#include <vector>

#include "base/image.hpp"
#include "source/click.hpp"
#include "source/frame_geometry.hpp"
#include "source/synthesis.hpp"

namespace velmora::source {

// A stopped session. It keeps what makes its pictures, not the pictures: `frame_count`
// synthetic desktop frames of width x height at fps, made one at a time when rendered.
struct SyntheticRecording {
  std::uint32_t frame_count = 0;
  std::vector<ClickPoint> clicks;
  std::uint64_t duration_ms = 0;
  std::uint32_t width = kFrameWidth;
  std::uint32_t height = kFrameHeight;
  std::uint32_t fps = kFramesPerSecond;

  // A fresh reader of the recorded pictures, from the first frame.
  SyntheticDesktopSource open_frames() const { return SyntheticDesktopSource(frame_count, fps); }
};

}  // namespace velmora::source
