#include "source/retimed_source.hpp"

#include <cmath>
#include <utility>

namespace velmora::source {

RetimedSource::RetimedSource(std::unique_ptr<FrameSource> input, std::uint32_t fps, Timeline timeline)
    : input_(std::move(input)), fps_(fps == 0 ? 1 : fps), timeline_(std::move(timeline)) {}

bool RetimedSource::fill_next() {
  if (has_next_ || input_done_) return true;
  const FrameRead read = input_->peek_next();
  if (read.failed()) {
    error_ = read.error();
    return false;
  }
  if (read.at_end()) {
    input_done_ = true;
    return true;
  }
  next_ms_ = read.timestamp_ms();
  has_next_ = true;
  return true;
}

void RetimedSource::collect_showing(std::uint64_t out_ms) {
  // The rules of read_next, run ahead: the candidate stays on screen until the frame peeked
  // after it is due or, with none, until the recording time passes it or the timeline ends.
  showing_.assign(1, out_ms);
  for (std::uint64_t k = index_ + 1;; ++k) {
    const std::uint64_t later = k * 1000 / fps_;
    const std::optional<double> source_ms = timeline_.source_at(static_cast<double>(later));
    if (!source_ms) return;
    const auto t = static_cast<std::uint64_t>(std::floor(*source_ms + 1e-6));
    if (has_next_ ? next_ms_ <= t + kRetimeSlackMs : t > current_ms_) return;
    showing_.push_back(later);
  }
}

FrameRead RetimedSource::read_next(base::RgbaFrame& frame) {
  const FrameRead read = advance(false);
  if (!read.has_frame()) return read;
  frame.width = current_.width;
  frame.height = current_.height;
  frame.pixels.assign(current_.pixels.begin(), current_.pixels.end());
  return read;
}

FrameRead RetimedSource::read_shared(std::shared_ptr<SharedPicture>& picture) {
  const FrameRead read = advance(true);
  if (read.has_frame()) picture = current_shared_;
  return read;
}

FrameRead RetimedSource::advance(bool shared) {
  if (error_) return FrameRead::failure(*error_);
  if (finished_) return FrameRead::end();

  if (!has_current_) {
    // Nothing comes before the first input frame, so it fills the output from time 0 on
    // even if it is stamped later.
    if (!fill_next()) return FrameRead::failure(*error_);
    if (!has_next_) {
      finished_ = true;
      return FrameRead::end();
    }
    current_ms_ = next_ms_;
    has_current_ = true;
    current_taken_ = false;
    current_shared_.reset();
    has_next_ = false;
  }

  const std::uint64_t out_ms = index_ * 1000 / fps_;
  const std::optional<double> source_ms = timeline_.source_at(static_cast<double>(out_ms));
  if (!source_ms) {
    finished_ = true;
    return FrameRead::end();
  }
  // The recording time whose frame is shown; a sped-up or slowed piece gives fractions,
  // and a frame counts as on screen from its whole millisecond on.
  const auto t = static_cast<std::uint64_t>(std::floor(*source_ms + 1e-6));
  for (;;) {
    // Once this has peeked past the candidate, the candidate is the input's current frame.
    if (!fill_next()) return FrameRead::failure(*error_);
    if (!has_next_ || next_ms_ > t + kRetimeSlackMs) break;
    current_ms_ = next_ms_;
    current_taken_ = false;
    current_shared_.reset();
    has_next_ = false;
  }
  // Past the last input frame's time: the input has been read to its end here, since a
  // pending next frame would be later than t.
  if (!has_next_ && t > current_ms_) {
    finished_ = true;
    return FrameRead::end();
  }

  // Only now is the frame known to be shown, so only now are its pixels made.
  if (!current_taken_) {
    if (before_take_) {
      collect_showing(out_ms);
      before_take_(showing_);
    }
    FrameRead taken = FrameRead::end();
    if (shared) {
      const std::shared_ptr<PictureBuffers>& buffers = picture_buffers();
      base::RgbaFrame frame = buffers->take();
      std::unique_ptr<PendingPicture> later;
      taken = input_->take_current_later(frame, later);
      if (taken.failed()) {
        buffers->give_back(std::move(frame));
      } else if (later) {
        buffers->give_back(std::move(frame));
        current_shared_ = std::make_shared<SharedPicture>(std::move(later), buffers);
      } else {
        current_shared_ = std::make_shared<SharedPicture>(std::move(frame), buffers);
      }
    } else {
      taken = input_->take_current(current_);
    }
    if (taken.failed()) {
      error_ = taken.error();
      return FrameRead::failure(*error_);
    }
    current_taken_ = true;
  }
  ++index_;
  return FrameRead::frame(out_ms);
}

}  // namespace velmora::source
