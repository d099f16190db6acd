#pragma once
// The pointer as a track of its own beside the frames: where it was (samples at the pointer's
// event rate, in pixels of the recorded region) and what it looked like (each shape once, with
// its hotspot). The renderer draws it over the framed picture, so a recording grabbed without
// the pointer still shows one, smoothed and scaled as the user asks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/image.hpp"
#include "base/outcome.hpp"
#include "source/clock.hpp"

namespace velmora::source {

// One picture of the pointer: straight (not premultiplied) RGBA, and the pixel that sits at
// the pointer's position.
struct CursorShape {
  base::RgbaFrame image;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
};

// Where the pointer was at `t_ms` (ms from the first frame) and which shape it showed.
struct CursorSample {
  std::uint64_t t_ms = 0;
  float x = 0.0f;  // pixels of the recording; may lie outside it
  float y = 0.0f;
  std::uint32_t shape = 0;  // index into CursorTrack::shapes
};

struct CursorTrack {
  std::vector<CursorShape> shapes;
  std::vector<CursorSample> samples;  // in time order

  bool empty() const { return samples.empty() || shapes.empty(); }
};

// Listens to the pointer, on its own thread from start() to stop(), like a ClickSource.
class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // Samples are timed from `start`.
  virtual base::Status start(MonotonicClock::time_point start) = 0;
  virtual void stop() = 0;
  // Everything seen, once stopped: times from `start`, positions in region pixels.
  virtual CursorTrack take_track() = 0;
  // While it listens, for a render that draws the track as it comes: appends to `out` the
  // shapes from index `shapes_from` on and the samples from `samples_from` on, and returns the
  // time (from start) up to which every sample is in. A source that cannot tell gives nothing,
  // and such a render waits for the end.
  virtual std::uint64_t seen_since(std::size_t shapes_from, std::size_t samples_from, CursorTrack& out) const {
    (void)shapes_from;
    (void)samples_from;
    (void)out;
    return 0;
  }
  virtual std::optional<std::string> failure() const = 0;
};

// The track's JSON, with shape i's picture named by image_names[i] (files beside the JSON):
//   {"format": "velmora-cursor", "version": 1,
//    "shapes": [{"image": "cursor-0.png", "hot_x": 4, "hot_y": 1}, ...],
//    "samples": [{"t_ms": 0, "x": 120, "y": 84, "shape": 0}, ...]}
std::string cursor_track_json(const CursorTrack& track, const std::vector<std::string>& image_names);

// What a track file says before its pictures are read: the samples, and for each shape its
// picture's file name (relative to the JSON's folder) and hotspot.
struct CursorTrackFile {
  struct Shape {
    std::string image;
    std::uint32_t hot_x = 0;
    std::uint32_t hot_y = 0;
  };
  std::vector<Shape> shapes;
  std::vector<CursorSample> samples;
};

// Parses the JSON. Errors name the member at fault: samples out of time order, a shape index
// with no shape, a negative time, an image name that leaves the folder ("../x.png", "/x.png").
base::Outcome<CursorTrackFile> parse_cursor_track_json(std::string_view text);

// The track as the output shows it: each sample moved to its output time (samples in removed
// parts dropped), plus, for each removed stretch, a sample at its output point with the
// position the pointer had where the kept picture goes on, so no motion is drawn across a cut.
class Timeline;
CursorTrack retime_cursor_track(const CursorTrack& track, const Timeline& timeline);

}  // namespace velmora::source
