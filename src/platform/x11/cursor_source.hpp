#pragma once
// The pointer as a track of its own: its position as it moves (XInput 2 raw motion wakes us
// for every move, and the position is asked for then; between moves it is asked for every
// frame of 60 fps, so a server without XInput 2 still gives the capture rate) and its shapes
// (XFixes tells when the displayed cursor changes; each new one's picture is taken once).
//
// Like the click source, it reads on its own thread and its own connection.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/outcome.hpp"
#include "source/cursor_track.hpp"
#include "source/screen_source.hpp"
#include "platform/x11/connection.hpp"

namespace velmora::platform::x11 {

class X11CursorSource : public source::CursorSource {
 public:
  // Positions in pixels of `region` (the whole screen when empty). Fails when the display
  // cannot be opened, the region does not fit, or the server has no XFixes (the message says
  // so: the pointer is then painted into the frames instead).
  static base::Outcome<std::unique_ptr<X11CursorSource>> open(const std::optional<std::string>& display,
                                                              const std::optional<source::ScreenRegion>& region);
  ~X11CursorSource() override;
  X11CursorSource(const X11CursorSource&) = delete;
  X11CursorSource& operator=(const X11CursorSource&) = delete;

  base::Status start(source::MonotonicClock::time_point start) override;
  void stop() override;
  source::CursorTrack take_track() override;
  std::uint64_t seen_since(std::size_t shapes_from, std::size_t samples_from,
                           source::CursorTrack& out) const override;
  std::optional<std::string> failure() const override;

  // The longest wait between two looks at the pointer.
  static constexpr int kPollMs = 16;

 private:
  X11CursorSource(std::unique_ptr<Connection> connection, source::ScreenRegion region)
      : connection_(std::move(connection)), region_(region) {}
  // What the events read so far tell: whether the pointer moved, and the last new cursor's serial.
  struct Pending {
    bool moved = false;
    std::optional<std::uint32_t> serial;
  };
  void note_event(const xcb_generic_event_t* event, Pending& pending) const;
  void run();
  // Asks where the pointer is and records it when it moved.
  bool look_at_pointer();
  // Takes the displayed cursor's picture, unless its serial is known already.
  bool take_shape(std::optional<std::uint32_t> serial);
  void add_sample(std::int64_t x, std::int64_t y);
  void fail(std::string reason);

  std::unique_ptr<Connection> connection_;
  source::ScreenRegion region_;
  std::optional<std::uint8_t> xinput_opcode_;  // empty: no raw motion, polling only
  std::uint8_t xfixes_first_event_ = 0;
  source::MonotonicClock::time_point start_;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  source::CursorTrack track_;
  std::map<std::uint32_t, std::uint32_t> shape_of_serial_;
  std::uint32_t shape_ = 0;
  Pending later_;  // read while a position was asked for, made after the answer
  std::optional<std::string> failure_;
};

// XFixes' premultiplied ARGB as straight RGBA.
base::RgbaFrame straight_rgba(const std::uint32_t* argb, std::uint32_t width, std::uint32_t height);

}  // namespace velmora::platform::x11
