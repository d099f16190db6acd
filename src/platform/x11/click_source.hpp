#pragma once
// The user's button presses anywhere on the X screen, read from XInput 2 raw events on the
// root window: no window's input is grabbed or redirected, and a press on any window counts.
// A raw event carries no position, so the pointer is asked for where it is at that moment.
//
// The events are read on the source's own thread, on its own connection, so a press is timed
// and placed as it arrives however busy the caller is with grabbing frames.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/outcome.hpp"
#include "source/screen_source.hpp"
#include "platform/x11/connection.hpp"

namespace velmora::platform::x11 {

class X11ClickSource : public source::ClickSource {
 public:
  // Presses are reported in pixels of `region` (the whole screen when empty); presses outside
  // it are left out. Fails when the display cannot be opened or the region does not fit, and
  // when the server lacks XInput 2 (the message says so: a recording can go on without clicks).
  static base::Outcome<std::unique_ptr<X11ClickSource>> open(const std::optional<std::string>& display,
                                                             const std::optional<source::ScreenRegion>& region);
  ~X11ClickSource() override;
  X11ClickSource(const X11ClickSource&) = delete;
  X11ClickSource& operator=(const X11ClickSource&) = delete;

  base::Status start(source::MonotonicClock::time_point start) override;
  std::vector<source::ButtonPress> take_presses() override;
  void stop() override;
  std::optional<std::string> failure() const override;

  const source::ScreenRegion& region() const { return region_; }

 private:
  X11ClickSource(std::unique_ptr<Connection> connection, source::ScreenRegion region, std::uint8_t xinput_opcode)
      : connection_(std::move(connection)), region_(region), xinput_opcode_(xinput_opcode) {}
  void run();
  void handle_press(std::uint32_t button);

  std::unique_ptr<Connection> connection_;
  source::ScreenRegion region_;
  std::uint8_t xinput_opcode_;
  source::MonotonicClock::time_point start_;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<source::ButtonPress> presses_;
  std::optional<std::string> failure_;
};

}  // namespace velmora::platform::x11
