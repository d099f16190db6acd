#pragma once
// A click as the camera and the overlays follow it: when, from the first frame, and where, in
// the recording's pixels. A header of its own so that what follows clicks needs nothing else
// of source/ (no frame sources, no synthetic desktop).
#include <cstdint>

namespace velmora::source {

struct ClickPoint {
  std::uint64_t timestamp_ms = 0;
  float x = 0.0f;
  float y = 0.0f;
};

}  // namespace velmora::source
