#pragma once
// Turns a decoded video's presentation timestamps into the whole, always increasing
// milliseconds a render places its frames at.
#include <cstdint>

#include "media/ffmpeg_api.hpp"

namespace velmora::media {

class FrameClock {
 public:
  // `period_ms`: one frame at the stream's rate, given to frames without a usable time.
  FrameClock(const FfmpegApi* ff, AVRational time_base, std::uint64_t period_ms)
      : ff_(ff), time_base_(time_base), period_ms_(period_ms) {}

  // The time of the next frame, from its timestamp (AV_NOPTS_VALUE when it has none), counted
  // from the first frame's. A time that repeats or steps back by less than a period comes
  // 1 ms after the previous one; after a longer jump back the frame comes one period after
  // the previous one and the later frames follow it. A frame without a time, or one whose
  // distance from the first does not fit in 64 bits (the file holds any values), comes one
  // period after the previous one.
  std::uint64_t next(std::int64_t pts);

  std::uint64_t frames() const { return frames_; }
  std::uint64_t last_ms() const { return last_ms_; }
  // The first timed frame's own time in the stream (0 when negative).
  std::uint64_t first_ms() const { return first_ms_; }
  std::uint64_t period_ms() const { return period_ms_; }

 private:
  std::uint64_t untimed() const { return frames_ == 0 ? 0 : last_ms_ + period_ms_; }
  std::uint64_t place(std::int64_t pts);

  const FfmpegApi* ff_;
  AVRational time_base_;
  std::uint64_t period_ms_;
  std::uint64_t frames_ = 0;
  std::uint64_t last_ms_ = 0;
  bool has_first_ = false;
  std::int64_t first_pts_ = 0;
  std::uint64_t first_ms_ = 0;
  std::int64_t offset_ms_ = 0;  // added to raw times after a step back
};

}  // namespace velmora::media
