#include "platform/windows/mouse_hook_clicks.hpp"

#include <windows.h>

#include <atomic>

#include "platform/windows_text.hpp"

namespace velmora::platform::windows {

namespace {

// The source whose hook is in place: a hook procedure gets no context of its own.
std::atomic<MouseHookClickSource*> g_listening{nullptr};

LRESULT CALLBACK mouse_hook(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION) {
    std::optional<source::MouseButton> button;
    switch (message) {
      case WM_LBUTTONDOWN: button = source::MouseButton::Left; break;
      case WM_MBUTTONDOWN: button = source::MouseButton::Middle; break;
      case WM_RBUTTONDOWN: button = source::MouseButton::Right; break;
      default: break;  // releases, moves, wheel steps and the extra buttons are no clicks
    }
    if (button) {
      if (MouseHookClickSource* source = g_listening.load()) {
        const auto* event = reinterpret_cast<const MSLLHOOKSTRUCT*>(data);
        source->on_press(*button, event->pt.x, event->pt.y);
      }
    }
  }
  return ::CallNextHookEx(nullptr, code, message, data);
}

}  // namespace

base::Outcome<std::unique_ptr<MouseHookClickSource>> MouseHookClickSource::open(
    const std::optional<source::ScreenRegion>& region) {
  const VirtualScreen screen = virtual_screen();
  auto resolved = resolve_region(screen, region);
  if (!resolved.has_value()) return base::unexpected(resolved.error());
  return std::unique_ptr<MouseHookClickSource>(new MouseHookClickSource(screen, resolved.value()));
}

MouseHookClickSource::~MouseHookClickSource() { stop(); }

base::Status MouseHookClickSource::start(source::MonotonicClock::time_point start) {
  if (thread_.joinable()) return base::unexpected("The click listener is already running");
  MouseHookClickSource* none = nullptr;
  if (!g_listening.compare_exchange_strong(none, this))
    return base::unexpected("Another click listener is already running in this process");
  start_ = start;
  std::promise<base::Status> started;
  auto result = started.get_future();
  thread_ = std::thread([this, &started] { run(started); });
  base::Status status = result.get();
  if (!status.has_value()) {
    thread_.join();
    g_listening = nullptr;
  }
  return status;
}

void MouseHookClickSource::run(std::promise<base::Status>& started) {
  // The thread's message queue exists once it has asked for a message; stop() posts WM_QUIT
  // to it, so it must exist before start() returns.
  MSG message;
  ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  thread_id_ = ::GetCurrentThreadId();
  HHOOK hook = ::SetWindowsHookExW(WH_MOUSE_LL, mouse_hook, ::GetModuleHandleW(nullptr), 0);
  if (!hook) {
    started.set_value(base::unexpected("Cannot start the click listener: SetWindowsHookEx failed: " +
                                       error_text(::GetLastError())));
    return;
  }
  started.set_value({});
  for (;;) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) break;  // WM_QUIT from stop()
    if (got < 0) {
      std::lock_guard lock(mutex_);
      failure_ = "Waiting for button presses failed: " + error_text(::GetLastError());
      break;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  ::UnhookWindowsHookEx(hook);
}

void MouseHookClickSource::stop() {
  if (!thread_.joinable()) return;
  // Retried: a queue can be full for a moment.
  while (!::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0) && ::GetLastError() == ERROR_NOT_ENOUGH_QUOTA) ::Sleep(1);
  thread_.join();
  MouseHookClickSource* self = this;
  g_listening.compare_exchange_strong(self, nullptr);
}

void MouseHookClickSource::on_press(source::MouseButton button, long x, long y) {
  const auto now = source::MonotonicClock::now();
  const std::int64_t rx = std::int64_t{x} - screen_.left - region_.x;
  const std::int64_t ry = std::int64_t{y} - screen_.top - region_.y;
  if (rx < 0 || ry < 0 || rx >= region_.width || ry >= region_.height) return;
  source::ButtonPress press;
  press.button = button;
  press.point = source::ClickPoint{source::elapsed_ms(now, start_), static_cast<float>(rx), static_cast<float>(ry)};
  std::lock_guard lock(mutex_);
  presses_.push_back(press);
}

std::vector<source::ButtonPress> MouseHookClickSource::take_presses() {
  std::lock_guard lock(mutex_);
  std::vector<source::ButtonPress> taken;
  taken.swap(presses_);
  return taken;
}

std::optional<std::string> MouseHookClickSource::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace velmora::platform::windows
