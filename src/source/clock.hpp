#pragma once
// The one clock every recording track is timed by, apart from the session machinery so that
// the tracks and the platform's listeners need neither Asio nor the session to read it.
#include <chrono>
#include <cstdint>

namespace velmora::source {

using MonotonicClock = std::chrono::steady_clock;

// Whole milliseconds from `start` to `now`; 0 when the clock reads earlier than `start`.
std::uint64_t elapsed_ms(MonotonicClock::time_point now, MonotonicClock::time_point start);

}  // namespace velmora::source
