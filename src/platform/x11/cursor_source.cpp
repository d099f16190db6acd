#include "platform/x11/cursor_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <xcb/xfixes.h>
#include <xcb/xinput.h>

namespace velmora::platform::x11 {

base::RgbaFrame straight_rgba(const std::uint32_t* argb, std::uint32_t width, std::uint32_t height) {
  base::RgbaFrame image(width, height);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    const std::uint32_t v = argb[i];
    const std::uint32_t a = v >> 24;
    std::uint8_t* out = image.pixels.data() + i * 4;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t c = (v >> (16 - 8 * k)) & 0xff;
      out[k] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
    }
    out[3] = static_cast<std::uint8_t>(a);
  }
  return image;
}

base::Outcome<std::unique_ptr<X11CursorSource>> X11CursorSource::open(
    const std::optional<std::string>& display, const std::optional<source::ScreenRegion>& region) {
  auto connection = open_display(display);
  if (!connection.has_value()) return base::unexpected(connection.error());
  auto resolved = resolve_region(*connection.value(), region);
  if (!resolved.has_value()) return base::unexpected(resolved.error());
  Connection& conn = *connection.value();
  xcb_connection_t* c = conn.get();
  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!fixes || !fixes->present)
    return base::unexpected("X display " + conn.name() + " has no XFixes extension, so the pointer cannot be recorded as a track");
  // Cursor notification and images need XFixes 2 and the client's word of its version.
  const auto version =
      conn.wait_for<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version(c, 4, 0).sequence);
  if (!version || version->major_version < 2)
    return base::unexpected("X display " + conn.name() + " has too old an XFixes to report the pointer's shapes");
  std::unique_ptr<X11CursorSource> source(new X11CursorSource(std::move(connection.value()), resolved.value()));
  source->xfixes_first_event_ = fixes->first_event;
  const xcb_query_extension_reply_t* input = xcb_get_extension_data(c, &xcb_input_id);
  if (input && input->present) {
    const auto xi = source->connection_->wait_for<xcb_input_xi_query_version_reply_t>(
        xcb_input_xi_query_version(c, 2, 2).sequence);
    if (xi && xi->major_version >= 2) source->xinput_opcode_ = input->major_opcode;
  }
  return source;
}

X11CursorSource::~X11CursorSource() { stop(); }

base::Status X11CursorSource::start(source::MonotonicClock::time_point start) {
  if (thread_.joinable()) return base::unexpected("The pointer listener is already running");
  xcb_connection_t* c = connection_->get();
  bool answered = false;
  xcb_generic_error_t* error = connection_->check(
      xcb_xfixes_select_cursor_input_checked(c, connection_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR),
      answered);
  if (!answered || error) {
    std::free(error);
    return base::unexpected("X display " + connection_->name() + " refused to report the pointer's shapes");
  }
  if (xinput_opcode_) {
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } selection{};
    selection.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    selection.head.mask_len = 1;
    selection.mask = XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
    error = connection_->check(xcb_input_xi_select_events_checked(c, connection_->root(), 1, &selection.head), answered);
    // Without raw motion the pointer is still looked at every kPollMs.
    if (!answered || error) xinput_opcode_.reset();
    std::free(error);
  }
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0)
    return base::unexpected(std::string("Cannot start the pointer listener: ") + std::strerror(errno));
  start_ = start;
  if (!take_shape(std::nullopt) || !look_at_pointer()) {
    for (int& fd : wake_pipe_) close(std::exchange(fd, -1));
    return base::unexpected("X display " + connection_->name() + " did not tell where the pointer is: " +
                            connection_->why_no_reply());
  }
  thread_ = std::thread([this] { run(); });
  return {};
}

void X11CursorSource::stop() {
  if (thread_.joinable()) {
    connection_->interrupt();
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

source::CursorTrack X11CursorSource::take_track() {
  // A copy: a render drawing the track while it was recorded may still ask what was seen.
  std::lock_guard lock(mutex_);
  return track_;
}

std::uint64_t X11CursorSource::seen_since(std::size_t shapes_from, std::size_t samples_from,
                                          source::CursorTrack& out) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = shapes_from; i < track_.shapes.size(); ++i) out.shapes.push_back(track_.shapes[i]);
  for (std::size_t i = samples_from; i < track_.samples.size(); ++i) out.samples.push_back(track_.samples[i]);
  // Samples are stamped under the lock, so every one of an earlier millisecond is in.
  const std::uint64_t now = source::elapsed_ms(source::MonotonicClock::now(), start_);
  return now > 0 ? now - 1 : 0;
}

std::optional<std::string> X11CursorSource::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void X11CursorSource::fail(std::string reason) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(reason);
}

void X11CursorSource::add_sample(std::int64_t x, std::int64_t y) {
  // Stamped under the lock, so that what seen_since reports as complete is.
  std::lock_guard lock(mutex_);
  source::CursorSample sample;
  sample.t_ms = source::elapsed_ms(source::MonotonicClock::now(), start_);
  sample.x = static_cast<float>(x - region_.x);
  sample.y = static_cast<float>(y - region_.y);
  sample.shape = shape_;
  if (!track_.samples.empty()) {
    const source::CursorSample& last = track_.samples.back();
    if (last.x == sample.x && last.y == sample.y && last.shape == sample.shape) return;
  }
  track_.samples.push_back(sample);
}

bool X11CursorSource::look_at_pointer() {
  xcb_connection_t* c = connection_->get();
  const unsigned sequence = xcb_query_pointer(c, connection_->root()).sequence;
  const auto pointer = connection_->wait_for<xcb_query_pointer_reply_t>(sequence);
  if (!pointer) return false;
  // The server sends a shape change before the position that shows it, but under load the
  // change may come in a later read than the motion that woke us: read while waiting for this
  // answer, it belongs to this sample, or the sample carries the shape of the window just left.
  // What the server made after answering waits for the next round, as if read then.
  Pending before;
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) {
    // An event carries the number of the last of our requests the server had done.
    const auto since = static_cast<std::uint16_t>(sequence - event->sequence);
    note_event(event, since != 0 && since < 0x8000 ? before : later_);
    std::free(event);
  }
  if (before.serial && !take_shape(before.serial)) return false;
  // On another screen of the display the pointer stays where it was last seen on ours.
  if (pointer->same_screen) add_sample(pointer->root_x, pointer->root_y);
  return true;
}

bool X11CursorSource::take_shape(std::optional<std::uint32_t> serial) {
  if (serial) {
    if (const auto known = shape_of_serial_.find(*serial); known != shape_of_serial_.end()) {
      shape_ = known->second;
      return true;
    }
  }
  xcb_connection_t* c = connection_->get();
  const auto image = connection_->wait_for<xcb_xfixes_get_cursor_image_reply_t>(xcb_xfixes_get_cursor_image(c).sequence);
  if (!image) return false;
  const std::uint32_t* data = xcb_xfixes_get_cursor_image_cursor_image(image.get());
  const int length = xcb_xfixes_get_cursor_image_cursor_image_length(image.get());
  if (length < static_cast<int>(image->width) * image->height) return false;
  source::CursorShape shape;
  shape.image = straight_rgba(data, image->width, image->height);
  shape.hot_x = std::min<std::uint32_t>(image->xhot, image->width > 0 ? image->width - 1u : 0u);
  shape.hot_y = std::min<std::uint32_t>(image->yhot, image->height > 0 ? image->height - 1u : 0u);
  std::lock_guard lock(mutex_);
  // A shape shown again under a new serial (a toolkit that makes its cursors anew) is kept once.
  std::optional<std::uint32_t> index;
  for (std::size_t i = 0; i < track_.shapes.size() && !index; ++i) {
    const source::CursorShape& s = track_.shapes[i];
    if (s.hot_x == shape.hot_x && s.hot_y == shape.hot_y && s.image.width == shape.image.width &&
        s.image.height == shape.image.height && s.image.pixels == shape.image.pixels)
      index = static_cast<std::uint32_t>(i);
  }
  if (!index) {
    index = static_cast<std::uint32_t>(track_.shapes.size());
    track_.shapes.push_back(std::move(shape));
  }
  shape_of_serial_[image->cursor_serial] = *index;
  shape_ = *index;
  return true;
}

void X11CursorSource::note_event(const xcb_generic_event_t* event, Pending& pending) const {
  const std::uint8_t type = event->response_type & 0x7f;
  if (type == XCB_GE_GENERIC) {
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (xinput_opcode_ && generic->extension == *xinput_opcode_ && generic->event_type == XCB_INPUT_RAW_MOTION)
      pending.moved = true;
  } else if (type == xfixes_first_event_ + XCB_XFIXES_CURSOR_NOTIFY) {
    pending.serial = reinterpret_cast<const xcb_xfixes_cursor_notify_event_t*>(event)->cursor_serial;
  }
}

void X11CursorSource::run() {
  xcb_connection_t* c = connection_->get();
  for (;;) {
    Pending pending = std::exchange(later_, {});
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      note_event(event, pending);
      std::free(event);
    }
    if (pending.serial && !take_shape(pending.serial) && connection_->interrupted()) return;
    // A new shape is a sample of its own even when the pointer stood still.
    if ((pending.moved || pending.serial) && !look_at_pointer() && connection_->interrupted()) return;
    if (auto broken = connection_->broken_reason()) {
      fail("Lost the connection to X display " + connection_->name() + ": " + *broken);
      return;
    }
    // What was read while waiting for an answer is not on the socket any more: no waiting then.
    const bool waiting = later_.moved || later_.serial;
    const int timeout = waiting ? 0 : kPollMs;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      fail(std::string("Waiting for the pointer failed: ") + std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if (ready == 0 && !waiting && !look_at_pointer() && connection_->interrupted()) return;
  }
}

}  // namespace velmora::platform::x11
