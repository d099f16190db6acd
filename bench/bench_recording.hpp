#pragma once
// The recording every benchmark uses: 3000 ms (45 frames), clicks at 0, 900 and 1800 ms,
// theme SunsetRose, halo radius 10 + 3 x (i mod 10).
#include "source/synthetic_recording.hpp"
#include "studio/render.hpp"

namespace velmora::bench {

source::SyntheticRecording benchmark_recording();
inline constexpr theme::CanvasTheme kTheme = theme::CanvasTheme::SunsetRose;
float benchmark_halo(std::size_t i);

}  // namespace velmora::bench
