#include "media/frame_clock.hpp"

#include <limits>

namespace velmora::media {

std::uint64_t FrameClock::next(std::int64_t pts) {
  const std::uint64_t ms = place(pts);
  last_ms_ = ms;
  ++frames_;
  return ms;
}

std::uint64_t FrameClock::place(std::int64_t pts) {
  if (pts == AV_NOPTS_VALUE || time_base_.num <= 0 || time_base_.den <= 0) return untimed();
  if (!has_first_) {
    has_first_ = true;
    first_pts_ = pts;
    const std::int64_t start = ff_->av_rescale_q(pts, time_base_, AVRational{1, 1000});
    first_ms_ = start > 0 ? static_cast<std::uint64_t>(start) : 0;
  }
  std::int64_t since_first = 0;
  if (__builtin_sub_overflow(pts, first_pts_, &since_first)) return untimed();
  const std::int64_t raw = ff_->av_rescale_q_rnd(since_first, time_base_, AVRational{1, 1000},
                                                 static_cast<AVRounding>(AV_ROUND_DOWN | AV_ROUND_PASS_MINMAX));
  // The rescaling gives INT64_MIN when the result does not fit.
  std::int64_t ms = 0;
  if (raw == std::numeric_limits<std::int64_t>::min() || __builtin_add_overflow(raw, offset_ms_, &ms))
    return untimed();
  const auto last = static_cast<std::int64_t>(last_ms_);
  const auto period = static_cast<std::int64_t>(period_ms_);
  if (frames_ > 0 && ms <= last) {
    std::int64_t back = 0;
    if (!__builtin_sub_overflow(last, ms, &back) && back < period) {
      // Within a frame of the previous one (two times that round to the same millisecond,
      // a reordering glitch): just after it, the frames after keep their own times.
      ms = last + 1;
    } else {
      // A jump back (timestamps that start over): this frame one period after the previous
      // one, and the frames after it moved by the same amount so that their spacing stays.
      const std::int64_t wanted = last + period;
      std::int64_t moved = 0;
      if (__builtin_sub_overflow(wanted, ms, &moved) || __builtin_add_overflow(offset_ms_, moved, &offset_ms_))
        offset_ms_ = 0;
      ms = wanted;
    }
  }
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace velmora::media
