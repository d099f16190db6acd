#pragma once
// Small video files made with the ffmpeg command-line tool for the media tests. Every frame
// is one solid colour that tells its index: red 16 * (n % 16), green 64 * (n / 16), blue 128.
#include <cstdint>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "source/timeline.hpp"

namespace velmora::testing {

// Runs `ffmpeg <args>` quietly; true when it succeeded.
bool run_ffmpeg(const std::string& args);

// The video filter that paints frame n's colour.
inline const char* kIndexColourFilter = "geq=r='16*mod(N,16)':g='64*floor(N/16)':b='128'";

// The frame index whose colour the pixel at (x, y) is closest to, or -1 when no index
// colour lies within `tolerance` in every channel (or the pixel is not opaque).
int index_of_colour(const base::RgbaFrame& frame, std::uint32_t x, std::uint32_t y, int tolerance);

// The index painted on the whole frame: the same at the centre and at the four corners.
int frame_index(const base::RgbaFrame& frame, int tolerance);

// Timeline edits from their command-line texts ("0.5..1.5", "1..2=2"); the texts are the
// tests' own, so a bad one fails loudly.
inline source::TimelineEdits timeline_edits(const std::vector<std::string>& cuts,
                                             const std::vector<std::string>& speeds = {},
                                             const char* trim = nullptr) {
  source::TimelineEdits e;
  if (trim) e.trim = source::parse_range_text(trim).value();
  for (const auto& c : cuts) e.cuts.push_back(source::parse_range_text(c).value());
  for (const auto& s : speeds) e.speeds.push_back(source::parse_speed_text(s).value());
  return e;
}

}  // namespace velmora::testing
