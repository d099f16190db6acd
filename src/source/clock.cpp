#include "source/clock.hpp"

namespace velmora::source {

std::uint64_t elapsed_ms(MonotonicClock::time_point now, MonotonicClock::time_point start) {
  if (now < start) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
  const auto sub = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return secs * 1000 + sub / 1'000'000;
}

}  // namespace velmora::source
