#pragma once
// Recording the real screen: what a platform's screen grabber and click listener offer, and the
// frame source that turns a grabber into timed frames for the studio. The X11 implementation
// lives in platform/x11; a Desktop Duplication or PipeWire one fits the same interfaces.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/image.hpp"
#include "base/outcome.hpp"
#include "source/click.hpp"
#include "source/clock.hpp"
#include "source/cursor_track.hpp"
#include "source/frame_source.hpp"
#include "source/key_track.hpp"
#include "platform/sound_source.hpp"

namespace velmora::source {

// A rectangle of the screen in screen pixels.
struct ScreenRegion {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const ScreenRegion&) const = default;
};

// Parses "WxH+X+Y" (width, height and the top-left corner, all in screen pixels). Malformed
// text gives a usage error that names the expected form.
base::Outcome<ScreenRegion> parse_region(std::string_view text);
// "WxH+X+Y".
std::string format_region(const ScreenRegion& region);

// Grabs the current picture of a part of the screen.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // Size of every grabbed frame.
  virtual FrameSize frame_size() const = 0;
  // Grabs the screen as it is now into `frame` (resized when needed), pointer included.
  virtual base::Status grab(base::RgbaFrame& frame) = 0;
  // Thread-safe: a grab waiting for the screen gives up at once (failing), and so do later
  // ones, so that a stop is answered even while the display does not answer.
  virtual void interrupt() {}
};

enum class MouseButton : std::uint8_t { Left = 1, Middle = 2, Right = 3 };

// One press of a mouse button: when (ms from the caller's start instant) and where (pixels of
// the recorded region).
struct ButtonPress {
  MouseButton button = MouseButton::Left;
  ClickPoint point;
};

// Listens to the button presses the user makes anywhere on the screen, without taking input
// away from any window. Listening runs on the source's own thread from start() to stop(), so
// a press is timed and placed when it happens, not when the caller next looks.
class ClickSource {
 public:
  virtual ~ClickSource() = default;
  // Begins listening; presses are timed from `start`. Fails when listening cannot begin.
  virtual base::Status start(MonotonicClock::time_point start) = 0;
  // The presses seen since the last call, oldest first. Presses outside the region are not
  // reported.
  virtual std::vector<ButtonPress> take_presses() = 0;
  // Ends listening (the destructor does too). Presses already seen can still be taken.
  virtual void stop() = 0;
  // Why listening ended on its own (the display connection broke), if it did.
  virtual std::optional<std::string> failure() const = 0;
};

// What a capture back end opens for one recording: the screen grabber, and the click listener
// when the display offers one (else why not, which a recording survives).
struct RecordDevices {
  std::string display;  // the display's name (":1")
  ScreenRegion region;
  std::unique_ptr<ScreenGrabber> screen;
  std::unique_ptr<ClickSource> clicks;
  std::optional<std::string> clicks_warning;
  // The pointer as a track of its own, where the display can report it; the screen then grabs
  // frames without it. Empty: the pointer is painted into the frames.
  std::unique_ptr<CursorSource> cursor;
  // A key listener to use in place of the display's own (not started yet); empty: the
  // display's, opened when keys are asked for.
  std::unique_ptr<KeySource> keys;
  // A sound source to use in place of the system's default (for --audio); empty: the
  // default, opened when sound is asked for.
  std::unique_ptr<platform::SoundSource> sound;
};

struct RecordTarget {
  std::optional<std::string> display;   // empty: the back end's default (DISPLAY)
  std::optional<ScreenRegion> region;   // empty: the whole screen
};

// One way of recording the screen. The platform layer lists the back ends it was built with
// (platform/record_backends.hpp) and the program hands one to the use case, which names none.
struct RecordBackend {
  std::string name;  // "x11"
  std::function<base::Outcome<RecordDevices>(const RecordTarget&)> open;
};

// A live screen as a frame source: grabs at a fixed rate, each frame stamped with the steady
// clock's time since `start`, for a given length or until stop() is called from another
// thread. A grab that falls behind the schedule skips the slots it missed (counted as dropped)
// rather than letting the whole recording drift later.
class LiveFrameSource : public FrameSource {
 public:
  static constexpr std::uint32_t kMinFps = 1;
  static constexpr std::uint32_t kMaxFps = 60;

  // `length` empty: until stopped. Fails for a rate outside kMinFps..kMaxFps.
  static base::Outcome<std::unique_ptr<LiveFrameSource>> create(
      ScreenGrabber& capture, std::uint32_t fps, std::optional<std::chrono::milliseconds> length,
      MonotonicClock::time_point start);

  FrameSize frame_size() const override { return capture_.frame_size(); }
  std::optional<std::uint32_t> frame_rate() const override { return fps_; }
  // Unknown beforehand: slots may be dropped and the recording may be stopped early.
  std::optional<std::uint64_t> frame_count() const override { return std::nullopt; }
  // Waits for the next slot, then grabs. The end comes once the length is over or after stop().
  FrameRead read_next(base::RgbaFrame& frame) override;

  // Thread-safe; wakes a read that is waiting for its slot, or for a grab (the capture's
  // interrupt()): that read ends the source instead of failing.
  void stop();
  bool stopped() const { return stop_requested_.load(); }
  // Slots skipped because a grab was late.
  std::uint64_t dropped_frames() const { return dropped_.load(); }
  std::uint64_t delivered_frames() const { return delivered_.load(); }

 private:
  LiveFrameSource(ScreenGrabber& capture, std::uint32_t fps, std::optional<std::chrono::milliseconds> length,
                  MonotonicClock::time_point start)
      : capture_(capture), fps_(fps), length_(length), start_(start) {}
  MonotonicClock::time_point slot_time(std::uint64_t slot) const;

  ScreenGrabber& capture_;
  std::uint32_t fps_;
  std::optional<std::chrono::milliseconds> length_;
  MonotonicClock::time_point start_;
  std::uint64_t next_slot_ = 0;
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> delivered_{0};
  std::mutex wait_mutex_;
  std::condition_variable wake_;
};

}  // namespace velmora::source
