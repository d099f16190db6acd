#pragma once
// The edits a render makes to a recording's time: a trim, cuts, speed ranges and a cap on
// still stretches. Ranges are given in the recording's own time; resolved against its length
// they become a Timeline, a list of kept pieces of the recording, each played at its own
// speed one after the other. The Timeline maps output time to recording time (for the
// frames) and recording time to output time (for the clicks).
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.hpp"
#include "source/synthetic_recording.hpp"

namespace velmora::source {

// A moment given on the command line: milliseconds from the start, or before the end.
struct TimePoint {
  std::uint64_t ms = 0;
  bool from_end = false;
};

// START..END as given; an empty side is the recording's start or end. `text` is the user's,
// for messages.
struct TimeRange {
  std::optional<TimePoint> start;
  std::optional<TimePoint> end;
  std::string text;
};

struct SpeedRange {
  TimeRange range;
  double factor = 1.0;
};

inline constexpr double kMinSpeed = 0.25;
inline constexpr double kMaxSpeed = 16.0;

struct TimelineEdits {
  std::optional<TimeRange> trim;
  std::vector<TimeRange> cuts;
  std::vector<SpeedRange> speeds;
  // Still stretches longer than this (in output time) are shortened to it.
  std::optional<std::uint64_t> idle_limit_ms;
  // Added to every click's time before anything else; a click moved before 0 is dropped.
  std::int64_t click_offset_ms = 0;

  // True when the frames play other than as recorded (a click offset alone does not count).
  bool changes_frames() const { return trim || !cuts.empty() || !speeds.empty() || idle_limit_ms; }
};

// "12.5" (seconds), "1:05.3" (m:ss), "1:02:03" (h:mm:ss), each with an optional fraction and
// a leading "-" for a time before the end. The error says what was expected.
base::Outcome<TimePoint> parse_time_text(std::string_view text);
// "START..END", either side may be empty.
base::Outcome<TimeRange> parse_range_text(std::string_view text);
// "START..END=FACTOR", the factor from 0.25 to 16 (an "x" after it is allowed: "=2x").
base::Outcome<SpeedRange> parse_speed_text(std::string_view text);
// A whole number of seconds or a decimal, above 0 ("2", "0.5").
std::optional<std::uint64_t> parse_seconds_ms(std::string_view text);

// What is wrong with the edits as far as the command line alone tells: an empty range, or
// cut and speed ranges that overlap (compared when their times count from the same end).
// The rest is checked by Timeline::resolve once the recording's length is known.
std::optional<std::string> check_edits_text(const TimelineEdits& edits);

// The command-line options that give `edits` again ("--trim", "1..5", "--cut", ...), for a
// command the user is told to run.
std::vector<std::string> timeline_arguments(const TimelineEdits& edits);

// "1:05.250" style text of a time, for messages.
std::string time_text(std::uint64_t ms);

// A kept piece of the recording, [source_start, source_end), played at `factor` times its
// speed from `output_start` on. kOpenEnd: on to the recording's last frame.
struct TimelinePiece {
  static constexpr std::uint64_t kOpenEnd = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t source_start = 0;
  std::uint64_t source_end = kOpenEnd;
  double factor = 1.0;
  double output_start = 0.0;
};

// A stretch of the recording in which the picture does not change: [start, end), with
// end kOpenEnd for one that lasts to the last frame.
struct StillStretch {
  std::uint64_t start = 0;
  std::uint64_t end = TimelinePiece::kOpenEnd;
};

class Timeline {
 public:
  // The recording as it is: one piece from 0 to the end at its own speed.
  Timeline();

  // The edits against a recording `length_ms` long (empty when it does not say). Errors
  // (things only the recording tells): a range that starts at or after the end or reaches
  // before the start, a time from the end when the length is unknown, ranges that turn out
  // to be empty or to overlap, edits that leave nothing. An end past the recording's is
  // taken as its end.
  static base::Outcome<Timeline> resolve(const TimelineEdits& edits, std::optional<std::uint64_t> length_ms);

  // Shortens every still stretch (split at each click in it) to at most `limit_ms` of
  // output time, counted across the pieces it spans, by removing the rest of it.
  void cap_stills(const std::vector<StillStretch>& stills, const std::vector<std::uint64_t>& clicks_ms,
                  std::uint64_t limit_ms);

  // The recording time shown at output time `output_ms`; nothing once the kept pieces are
  // over (the last piece when open ends with the recording's frames instead).
  std::optional<double> source_at(double output_ms) const;
  // The output time of recording time `source_ms`, rounded to the millisecond; nothing when
  // that moment is cut or trimmed away.
  std::optional<std::uint64_t> output_at(std::uint64_t source_ms) const;
  // The output's length for a recording `source_length_ms` long.
  double output_length(std::uint64_t source_length_ms) const;

  // Clicks moved by `offset_ms` and then to their output times, in order; those that fall
  // before the recording or in a removed part are dropped.
  std::vector<ClickPoint> retime_clicks(const std::vector<ClickPoint>& clicks, std::int64_t offset_ms) const;

  const std::vector<TimelinePiece>& pieces() const { return pieces_; }
  bool is_identity() const;

 private:
  explicit Timeline(std::vector<TimelinePiece> pieces);
  void lay_out();

  std::vector<TimelinePiece> pieces_;
};

}  // namespace velmora::source
