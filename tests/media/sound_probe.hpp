#pragma once
// What a rendered file's sound holds, through the FFmpeg command-line tools: its samples as a
// player hears them, and each track's length as ffprobe states it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "media/media_test_support.hpp"

namespace velmora::media::testing {

// The first audio track decoded as mono 16-bit samples at 48 kHz, as a player would hear it
// (the encoder's priming dropped).
inline std::vector<std::int16_t> decoded_sound(const std::string& path) {
  const auto r = run_tool(
      {"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-ac", "1", "-ar", "48000", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::int16_t> samples(r.out.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(r.out[2 * i]) |
                                           (static_cast<std::uint8_t>(r.out[2 * i + 1]) << 8));
  return samples;
}

struct TrackLengths {
  std::optional<double> video;
  std::optional<double> audio;
  int audio_tracks = 0;
};

// ffprobe's length of each track: its duration, or for Matroska/WebM its DURATION tag.
inline TrackLengths probe_lengths(const std::string& path) {
  const auto r = run_tool({"ffprobe", "-v", "error", "-show_entries",
                                           "stream=codec_type,duration:stream_tags=DURATION", "-of",
                                           "default=noprint_wrappers=1", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  TrackLengths lengths;
  std::string type;
  std::size_t from = 0;
  while (from < r.out.size()) {
    std::size_t end = r.out.find('\n', from);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(from, end - from);
    from = end + 1;
    std::optional<double> seconds;
    if (line.rfind("codec_type=", 0) == 0) {
      type = line.substr(11);
      if (type == "audio") ++lengths.audio_tracks;
    } else if (line.rfind("duration=", 0) == 0 && line != "duration=N/A") {
      seconds = std::stod(line.substr(9));
    } else if (line.rfind("TAG:DURATION=", 0) == 0) {
      unsigned h = 0, m = 0;
      double s = 0;
      if (std::sscanf(line.c_str() + 13, "%u:%u:%lf", &h, &m, &s) == 3) seconds = h * 3600.0 + m * 60.0 + s;
    }
    if (seconds) (type == "audio" ? lengths.audio : lengths.video) = seconds;
  }
  return lengths;
}

}  // namespace velmora::media::testing
