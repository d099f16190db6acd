#include "source/shared_picture.hpp"

#include <utility>

namespace velmora::source {

base::RgbaFrame PictureBuffers::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return {};
  base::RgbaFrame frame = std::move(free_.back());
  free_.pop_back();
  return frame;
}

void PictureBuffers::give_back(base::RgbaFrame frame) {
  if (frame.pixels.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(frame));
}

SharedPicture::SharedPicture(base::RgbaFrame ready, std::shared_ptr<PictureBuffers> buffers)
    : frame_(std::move(ready)), buffers_(std::move(buffers)) {}

SharedPicture::SharedPicture(std::unique_ptr<PendingPicture> pending, std::shared_ptr<PictureBuffers> buffers)
    : pending_(std::move(pending)), buffers_(std::move(buffers)) {}

SharedPicture::~SharedPicture() {
  if (buffers_) buffers_->give_back(std::move(frame_));
}

base::Outcome<const base::RgbaFrame*> SharedPicture::pixels() {
  std::lock_guard lock(mutex_);
  if (pending_) {
    if (buffers_) frame_ = buffers_->take();
    failure_ = pending_->make(frame_);
    // What the pending picture held (a decoded frame) goes as soon as its pixels are made.
    pending_.reset();
  }
  if (failure_) return base::unexpected(*failure_);
  return &frame_;
}

}  // namespace velmora::source
