#pragma once
// The process's one recording session, shared by every client of a front end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "capture/frame.hpp"
#include "capture/synthesis.hpp"
#include "runtime/async_mutex.hpp"

namespace velmora::capture {

struct ClickPoint {
  std::uint64_t timestamp_ms = 0;
  float x = 0.0f;
  float y = 0.0f;
};

// A stopped session. It keeps what makes its pictures, not the pictures: `frame_count`
// synthetic desktop frames of width x height at fps, made one at a time when rendered.
struct RecordingResult {
  std::uint32_t frame_count = 0;
  std::vector<ClickPoint> clicks;
  std::uint64_t duration_ms = 0;
  std::uint32_t width = kFrameWidth;
  std::uint32_t height = kFrameHeight;
  std::uint32_t fps = kFramesPerSecond;

  // A fresh reader of the recorded pictures, from the first frame.
  SyntheticDesktopSource open_frames() const { return SyntheticDesktopSource(frame_count, fps); }
};

using MonotonicClock = std::chrono::steady_clock;

// Whole milliseconds from `start` to `now`; 0 when the clock reads earlier than `start`.
std::uint64_t elapsed_ms(MonotonicClock::time_point now, MonotonicClock::time_point start);

class RecorderState {
 public:
  using Clock = std::function<MonotonicClock::time_point()>;
  explicit RecorderState(Clock clock = [] { return MonotonicClock::now(); });

  asio::awaitable<void> start_recording();
  asio::awaitable<void> register_click(float x, float y);
  asio::awaitable<RecordingResult> stop_recording();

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

}  // namespace velmora::capture
