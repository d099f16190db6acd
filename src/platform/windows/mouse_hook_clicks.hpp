#pragma once
// The user's button presses anywhere on the Windows desktop, from a low-level mouse hook
// (WH_MOUSE_LL): the system calls the hook on the thread that installed it, from that thread's
// message loop, before the press reaches any window, and the hook passes every press on, so
// no window loses its input. The hook runs on the source's own thread, so presses are timed
// as they happen however busy the caller is with grabbing frames; the system drops a hook
// that keeps it waiting, so the hook only notes the press.
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/outcome.hpp"
#include "source/screen_source.hpp"
#include "platform/windows/desktop.hpp"

namespace velmora::platform::windows {

class MouseHookClickSource : public source::ClickSource {
 public:
  // Presses are reported in pixels of `region` of the desktop (the whole of it when empty);
  // presses outside it are left out.
  static base::Outcome<std::unique_ptr<MouseHookClickSource>> open(const std::optional<source::ScreenRegion>& region);
  ~MouseHookClickSource() override;
  MouseHookClickSource(const MouseHookClickSource&) = delete;
  MouseHookClickSource& operator=(const MouseHookClickSource&) = delete;

  // Starts the hook's thread and waits until the hook is in place (or failed to be). One
  // source listens at a time in a process.
  base::Status start(source::MonotonicClock::time_point start) override;
  std::vector<source::ButtonPress> take_presses() override;
  void stop() override;
  std::optional<std::string> failure() const override;

  const source::ScreenRegion& region() const { return region_; }

  // Called by the hook, on the source's thread: a press of `button` at (x, y) of the system's
  // screen coordinates.
  void on_press(source::MouseButton button, long x, long y);

 private:
  MouseHookClickSource(VirtualScreen screen, source::ScreenRegion region) : screen_(screen), region_(region) {}
  void run(std::promise<base::Status>& started);

  VirtualScreen screen_;
  source::ScreenRegion region_;
  source::MonotonicClock::time_point start_;
  std::thread thread_;
  unsigned long thread_id_ = 0;
  mutable std::mutex mutex_;
  std::vector<source::ButtonPress> presses_;
  std::optional<std::string> failure_;
};

}  // namespace velmora::platform::windows
