#include "platform/x11/click_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <xcb/xinput.h>

namespace velmora::platform::x11 {

base::Outcome<std::unique_ptr<X11ClickSource>> X11ClickSource::open(
    const std::optional<std::string>& display, const std::optional<source::ScreenRegion>& region) {
  auto connection = open_display(display);
  if (!connection.has_value()) return base::unexpected(connection.error());
  auto resolved = resolve_region(*connection.value(), region);
  if (!resolved.has_value()) return base::unexpected(resolved.error());
  xcb_connection_t* c = connection.value()->get();
  const std::string& name = connection.value()->name();

  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  if (!ext || !ext->present) {
    return base::unexpected("X display " + name + " has no XInput extension, so clicks cannot be recorded");
  }
  // Raw events exist from XInput 2.0 and reach every client regardless of grabs from 2.1.
  const auto version = connection.value()->wait_for<xcb_input_xi_query_version_reply_t>(
      xcb_input_xi_query_version(c, 2, 2).sequence);
  if (!version || version->major_version < 2) {
    const std::string have = version ? std::to_string(version->major_version) + "." +
                                           std::to_string(version->minor_version)
                                     : "an unknown version";
    return base::unexpected("X display " + name + " has XInput " + have +
                            ", but clicks can only be recorded with XInput 2");
  }
  return std::unique_ptr<X11ClickSource>(
      new X11ClickSource(std::move(connection.value()), resolved.value(), ext->major_opcode));
}

X11ClickSource::~X11ClickSource() { stop(); }

base::Status X11ClickSource::start(source::MonotonicClock::time_point start) {
  if (thread_.joinable()) return base::unexpected("The click listener is already running");
  xcb_connection_t* c = connection_->get();
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } selection{};
  // The master pointer's raw presses: each physical press once, whichever device made it.
  selection.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
  selection.head.mask_len = 1;
  selection.mask = XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS;
  bool answered = false;
  xcb_generic_error_t* error =
      connection_->check(xcb_input_xi_select_events_checked(c, connection_->root(), 1, &selection.head), answered);
  if (!answered)
    return base::unexpected("X display " + connection_->name() + " did not answer the request for button presses: " +
                            connection_->why_no_reply());
  if (error) {
    const int code = error->error_code;
    std::free(error);
    return base::unexpected("X display " + connection_->name() +
                            " refused to report button presses (X error " + std::to_string(code) + ")");
  }
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    return base::unexpected(std::string("Cannot start the click listener: ") + std::strerror(errno));
  }
  start_ = start;
  thread_ = std::thread([this] { run(); });
  return {};
}

void X11ClickSource::stop() {
  if (thread_.joinable()) {
    connection_->interrupt();  // a pointer query the server leaves unanswered
    const char byte = 1;
    while (write(wake_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int& fd : wake_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

std::vector<source::ButtonPress> X11ClickSource::take_presses() {
  std::lock_guard lock(mutex_);
  std::vector<source::ButtonPress> taken;
  taken.swap(presses_);
  return taken;
}

std::optional<std::string> X11ClickSource::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void X11ClickSource::run() {
  xcb_connection_t* c = connection_->get();
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
        const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        if (generic->extension == xinput_opcode_ && generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
          handle_press(reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event)->detail);
        }
      }
      std::free(event);
    }
    if (auto broken = connection_->broken_reason()) {
      std::lock_guard lock(mutex_);
      failure_ = "Lost the connection to X display " + connection_->name() + ": " + *broken;
      return;
    }
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      std::lock_guard lock(mutex_);
      failure_ = std::string("Waiting for button presses failed: ") + std::strerror(errno);
      return;
    }
    if (fds[1].revents != 0) return;
  }
}

void X11ClickSource::handle_press(std::uint32_t button) {
  // Wheel steps (4 to 7) and extra buttons arrive as presses too; only real clicks count.
  if (button < 1 || button > 3) return;
  const auto now = source::MonotonicClock::now();
  xcb_connection_t* c = connection_->get();
  const auto pointer = connection_->wait_for<xcb_query_pointer_reply_t>(xcb_query_pointer(c, connection_->root()).sequence);
  // On another screen of the display, the pointer is not on what we record.
  if (!pointer || !pointer->same_screen) return;
  const std::int64_t x = std::int64_t{pointer->root_x} - region_.x;
  const std::int64_t y = std::int64_t{pointer->root_y} - region_.y;
  if (x < 0 || y < 0 || x >= region_.width || y >= region_.height) return;
  source::ButtonPress press;
  press.button = static_cast<source::MouseButton>(button);
  press.point = source::ClickPoint{source::elapsed_ms(now, start_), static_cast<float>(x), static_cast<float>(y)};
  std::lock_guard lock(mutex_);
  presses_.push_back(press);
}

}  // namespace velmora::platform::x11
