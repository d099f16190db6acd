#include "source/frame_source.hpp"

#include <utility>

namespace velmora::source {

std::uint64_t frame_time_ms(std::size_t index, std::uint32_t fps) {
  const float t = static_cast<float>(index) / static_cast<float>(fps) * 1000.0f;
  if (!(t > 0.0f)) return 0;
  if (t >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(t);
}

FrameRead FrameSource::peek_next() {
  std::swap(current_, ahead_);
  current_ms_ = ahead_ms_;
  has_current_ = has_ahead_;
  has_ahead_ = false;
  const FrameRead read = read_next(ahead_);
  if (read.has_frame()) {
    ahead_ms_ = read.timestamp_ms();
    has_ahead_ = true;
  }
  return read;
}

FrameRead FrameSource::take_current(base::RgbaFrame& frame) {
  if (!has_current_) return FrameRead::failure("no frame to take");
  std::swap(frame, current_);
  has_current_ = false;
  return FrameRead::frame(current_ms_);
}

FrameRead FrameSource::take_current_later(base::RgbaFrame& frame, std::unique_ptr<PendingPicture>& later) {
  later.reset();
  return take_current(frame);
}

const std::shared_ptr<PictureBuffers>& FrameSource::picture_buffers() {
  if (!picture_buffers_) picture_buffers_ = std::make_shared<PictureBuffers>();
  return picture_buffers_;
}

FrameRead FrameSource::read_shared(std::shared_ptr<SharedPicture>& picture) {
  base::RgbaFrame frame = picture_buffers()->take();
  const FrameRead read = read_next(frame);
  if (read.has_frame()) picture = std::make_shared<SharedPicture>(std::move(frame), picture_buffers());
  else picture_buffers()->give_back(std::move(frame));
  return read;
}

}  // namespace velmora::source
