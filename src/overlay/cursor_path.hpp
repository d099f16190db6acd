#pragma once
// Where the drawn pointer is at each moment of the output: the recorded track as it is, or
// smoothed by a critically damped spring that follows the track a little ahead of time (so it
// does not trail the real pointer), is pulled onto each click so that it lands exactly where
// and when the click happened, and settles on the real pointer soon after the pointer stops.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "source/cursor_track.hpp"
#include "source/synthetic_recording.hpp"

namespace velmora::overlay {

enum class CursorMode { None, Raw, Smooth };

inline constexpr float kMinCursorScale = 0.5f;
inline constexpr float kMaxCursorScale = 4.0f;

// How a render draws a cursor track.
struct CursorLook {
  CursorMode mode = CursorMode::Smooth;
  float scale = 1.0f;  // of the recorded shape, kMinCursorScale..kMaxCursorScale
  // Fade the pointer out once it has neither moved nor clicked for this long; empty: never.
  std::optional<std::uint64_t> hide_idle_ms;
};

// The tuning of the smoothing, in ms; the defaults suit 15 to 60 fps.
struct CursorSmoothing {
  std::uint64_t look_ahead_ms = 40;  // the spring chases the track this far ahead (its lag at steady speed)
  std::uint64_t settle_ms = 100;     // once the pointer stops, on it this much later
  std::uint64_t approach_ms = 150;   // the pull onto a click starts this long before its frame
  std::uint64_t fade_ms = 200;       // of the idle fade-out
};

struct CursorPose {
  float x = 0.0f;  // the hotspot, in recording pixels
  float y = 0.0f;
  std::uint32_t shape = 0;
  float opacity = 1.0f;  // 0..1
};

class CursorPath {
 public:
  // `track` and `clicks` in output time (retimed with the timeline), clicks in time order.
  // `frame_ms` is the output's frame interval: the cursor sits on a click from one frame
  // before it to one frame after, so the click's frame shows it there whichever way it rounds.
  CursorPath(source::CursorTrack track, std::span<const source::ClickPoint> clicks, const CursorLook& look,
             double frame_ms, const CursorSmoothing& smoothing = {});

  // Nothing before the track's first sample, with mode None, or while hidden for idling.
  // The spring is worked out as far as asked, so a path that grows gives what the whole
  // track gives at any time whose look-ahead it holds.
  std::optional<CursorPose> at(std::uint64_t t_ms) const;
  const source::CursorTrack& track() const { return track_; }

  // A track that arrives while it is recorded: these shapes and samples (later than those
  // held) go on its end, and `clicks` (in time order) replace the clicks.
  void extend(std::vector<source::CursorShape> shapes, std::span<const source::CursorSample> samples);
  void set_clicks(std::span<const source::ClickPoint> clicks) { clicks_.assign(clicks.begin(), clicks.end()); }

  // How far past t a track and its clicks must be known for at(t) to be final: the samples
  // through t + track_ms, the clicks through t + clicks_ms.
  struct LookAhead {
    std::uint64_t track_ms = 0;
    std::uint64_t clicks_ms = 0;
  };
  static LookAhead look_ahead(const CursorLook& look, double frame_ms, const CursorSmoothing& smoothing = {});

 private:
  struct Point {
    float x, y;
  };
  // The index of the last sample at or before t (samples_ not empty, t at or after the first).
  std::size_t sample_before(std::uint64_t t) const;
  Point spring_at(std::uint64_t t) const;

  source::CursorTrack track_;
  std::vector<source::ClickPoint> clicks_;
  CursorLook look_;
  CursorSmoothing smoothing_;
  double frame_ms_;
  // The spring's path from the first sample on, one point per kStepMs, as far as asked, and
  // where its integration stands.
  mutable std::vector<Point> spring_;
  mutable std::uint64_t spring_t_ = 0;
  mutable std::size_t spring_target_ = 0;
  mutable double spring_x_ = 0, spring_y_ = 0, spring_vx_ = 0, spring_vy_ = 0;
  // For each sample: when the pointer last moved (the time of the sample that put it there).
  std::vector<std::uint64_t> moved_at_;
};

}  // namespace velmora::overlay
