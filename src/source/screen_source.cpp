#include "source/screen_source.hpp"

#include <charconv>

namespace velmora::source {

namespace {

// X coordinates are 16-bit; larger numbers cannot name a place on any screen.
constexpr std::uint32_t kMaxCoordinate = 32767;

// Reads an unsigned decimal number at the front of `text`, removing it.
std::optional<std::uint32_t> take_number(std::string_view& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 5) return std::nullopt;
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + digits, value);
  if (value > kMaxCoordinate) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

bool take_char(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

base::Outcome<ScreenRegion> parse_region(std::string_view text) {
  auto usage = [&] {
    return base::unexpected(
        "Invalid region \"" + std::string(text) +
        "\": expected WxH+X+Y in screen pixels (width and height at least 1, all numbers at most " +
        std::to_string(kMaxCoordinate) + "), e.g. 1280x720+0+0");
  };
  std::string_view rest = text;
  const auto w = take_number(rest);
  if (!w || !take_char(rest, 'x')) return usage();
  const auto h = take_number(rest);
  if (!h || !take_char(rest, '+')) return usage();
  const auto x = take_number(rest);
  if (!x || !take_char(rest, '+')) return usage();
  const auto y = take_number(rest);
  if (!y || !rest.empty() || *w == 0 || *h == 0) return usage();
  return 
      ScreenRegion{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y), *w, *h};
}

std::string format_region(const ScreenRegion& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

base::Outcome<std::unique_ptr<LiveFrameSource>> LiveFrameSource::create(
    ScreenGrabber& capture, std::uint32_t fps, std::optional<std::chrono::milliseconds> length,
    MonotonicClock::time_point start) {
  if (fps < kMinFps || fps > kMaxFps) {
    return base::unexpected("The frame rate must be between " + std::to_string(kMinFps) + " and " +
                            std::to_string(kMaxFps) + " frames per second, not " + std::to_string(fps));
  }
  if (length && length->count() <= 0) return base::unexpected("The recording length must be positive");
  return std::unique_ptr<LiveFrameSource>(new LiveFrameSource(capture, fps, length, start));
}

MonotonicClock::time_point LiveFrameSource::slot_time(std::uint64_t slot) const {
  // From the slot number each time, so rounding of the period never adds up.
  const auto ns = static_cast<std::int64_t>(slot * 1'000'000'000ULL / fps_);
  return start_ + std::chrono::duration_cast<MonotonicClock::duration>(std::chrono::nanoseconds(ns));
}

FrameRead LiveFrameSource::read_next(base::RgbaFrame& frame) {
  if (stop_requested_.load()) return FrameRead::end();
  const auto now = MonotonicClock::now();
  if (now > start_) {
    // Slots whose time has already passed are given up, except the latest, which is grabbed
    // at once: the recording stays on its schedule and only loses pictures.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
    const auto due = static_cast<std::uint64_t>(since) * fps_ / 1'000'000'000ULL;
    if (due > next_slot_) {
      dropped_ += due - next_slot_;
      next_slot_ = due;
    }
  }
  const auto when = slot_time(next_slot_);
  if (length_ && when - start_ >= *length_) return FrameRead::end();
  {
    std::unique_lock lock(wait_mutex_);
    if (wake_.wait_until(lock, when, [this] { return stop_requested_.load(); })) return FrameRead::end();
  }
  const auto grabbed_at = MonotonicClock::now();
  const auto status = capture_.grab(frame);
  if (!status.has_value()) return stop_requested_.load() ? FrameRead::end() : FrameRead::failure(status.error());
  ++next_slot_;
  ++delivered_;
  return FrameRead::frame(elapsed_ms(grabbed_at, start_));
}

void LiveFrameSource::stop() {
  {
    std::lock_guard lock(wait_mutex_);
    stop_requested_ = true;
  }
  wake_.notify_all();
  capture_.interrupt();
}

}  // namespace velmora::source
