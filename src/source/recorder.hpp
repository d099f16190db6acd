#pragma once
// The process's one recording session, shared by every client of a front end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "source/clock.hpp"
#include "source/synthetic_recording.hpp"
#include "source/synthesis.hpp"
#include "runtime/async_mutex.hpp"

namespace velmora::source {

class RecorderState {
 public:
  using Clock = std::function<MonotonicClock::time_point()>;
  explicit RecorderState(Clock clock = [] { return MonotonicClock::now(); });

  asio::awaitable<void> start_recording();
  asio::awaitable<void> register_click(float x, float y);
  asio::awaitable<SyntheticRecording> stop_recording();

  // One atomic load, no lock.
  bool is_recording() const { return is_recording_.load(); }

 private:
  Clock clock_;
  std::atomic<bool> is_recording_{false};
  // Lock order: clicks before started_at.
  runtime::AsyncMutex clicks_mutex_;
  std::vector<ClickPoint> clicks_;
  runtime::AsyncMutex started_mutex_;
  std::optional<MonotonicClock::time_point> started_at_;
};

}  // namespace velmora::source
