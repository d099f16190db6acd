#include "source/recorder.hpp"

#include "source/synthesis.hpp"

namespace velmora::source {

RecorderState::RecorderState(Clock clock) : clock_(std::move(clock)) {}

asio::awaitable<void> RecorderState::start_recording() {
  is_recording_.store(true);
  auto clicks_guard = co_await clicks_mutex_.scoped_lock();
  clicks_.clear();
  {
    auto started_guard = co_await started_mutex_.scoped_lock();
    started_at_ = clock_();
  }
}

asio::awaitable<void> RecorderState::register_click(float x, float y) {
  if (!is_recording_.load()) co_return;
  std::uint64_t timestamp = 0;
  {
    auto guard = co_await started_mutex_.scoped_lock();
    if (started_at_) timestamp = elapsed_ms(clock_(), *started_at_);
  }
  auto guard = co_await clicks_mutex_.scoped_lock();
  clicks_.push_back(ClickPoint{timestamp, x, y});
}

asio::awaitable<SyntheticRecording> RecorderState::stop_recording() {
  is_recording_.store(false);
  SyntheticRecording result;
  {
    auto guard = co_await clicks_mutex_.scoped_lock();
    result.clicks = std::move(clicks_);
    clicks_.clear();
  }
  {
    auto guard = co_await started_mutex_.scoped_lock();
    // A stop without a start still has something to render: it counts as a three-second
    // recording (45 frames) rather than as an empty one.
    result.duration_ms = started_at_ ? elapsed_ms(clock_(), *started_at_) : 3000;
  }
  // Only the recipe is kept: the pictures are made by whoever reads them, after both locks
  // are given up and never all at once.
  result.frame_count = frame_count_for(result.duration_ms);
  co_return result;
}

}  // namespace velmora::source
