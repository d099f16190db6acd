#include "platform/x11/connection.hpp"

#include <poll.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <cstdlib>

namespace velmora::platform::x11 {

Connection::~Connection() {
  if (connection_) xcb_disconnect(connection_);
}

std::optional<std::string> Connection::broken_reason() const {
  const int code = xcb_connection_has_error(connection_);
  if (code == 0) return std::nullopt;
  // The server had accepted this connection: a socket error now means it closed it or ended.
  if (code == XCB_CONN_ERROR) return std::string("the X server closed the connection (it may have ended)");
  return connection_error_text(code);
}

void* Connection::wait_for_reply(unsigned sequence, xcb_generic_error_t** error) {
  using Clock = std::chrono::steady_clock;
  constexpr int kSliceMs = 50;
  if (error) *error = nullptr;
  why_no_reply_.clear();
  // The request may still sit in xcb's output buffer; a full socket would block here, but a
  // request is a few bytes and the server took every one before it stopped answering.
  xcb_flush(connection_);
  const auto deadline = Clock::now() + kReplyTimeout;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* failure = nullptr;
    // Reads what the socket has without blocking and looks for the reply among it.
    if (xcb_poll_for_reply(connection_, sequence, &reply, &failure)) {
      if (reply) return reply;
      if (failure) {
        why_no_reply_ = "the X server refused the request (X error " + std::to_string(failure->error_code) + ")";
        if (error)
          *error = failure;
        else
          std::free(failure);
        return nullptr;
      }
      why_no_reply_ = broken_reason().value_or("the X server sent no reply");
      return nullptr;
    }
    if (interrupted_) {
      why_no_reply_ = "interrupted";
      return nullptr;
    }
    if (Clock::now() >= deadline) {
      why_no_reply_ = "X display " + name_ + " has not answered for " + std::to_string(kReplyTimeout.count()) + " s";
      return nullptr;
    }
    pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
    if (::poll(&fd, 1, kSliceMs) < 0 && errno != EINTR) {
      why_no_reply_ = "waiting for the X server failed";
      return nullptr;
    }
  }
}

xcb_generic_error_t* Connection::check(xcb_void_cookie_t cookie, bool& answered) {
  // Any request with a reply, sent after the checked one: once its reply is in, so is the
  // checked request's error if it had one, and xcb_request_check no longer waits.
  Reply<xcb_get_input_focus_reply_t> sync = wait_for<xcb_get_input_focus_reply_t>(xcb_get_input_focus(connection_).sequence);
  answered = sync != nullptr;
  if (!answered) {
    xcb_discard_reply(connection_, cookie.sequence);
    return nullptr;
  }
  return xcb_request_check(connection_, cookie);
}

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "no X server accepted the connection (nothing listens there, or it refused us: "
             "socket, pipe or authorisation error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "the X server lacks an extension that is needed";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request was longer than the X server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name could not be understood (expected [host]:number[.screen], e.g. :0)";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the X server has no screen of that number";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "passing a file descriptor to the X server failed";
    default:
      return "connection error " + std::to_string(code);
  }
}

base::Outcome<std::unique_ptr<Connection>> open_display(const std::optional<std::string>& display) {
  std::string name;
  if (display) {
    name = *display;
  } else if (const char* env = std::getenv("DISPLAY"); env && *env) {
    name = env;
  } else if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
    return base::unexpected(
        "Cannot open X display: DISPLAY is not set, and this is a Wayland session (WAYLAND_DISPLAY=" +
        std::string(wayland) +
        ") without XWayland, whose screen X11 capture cannot see. Record the screen with the desktop's "
        "own recorder, then frame that video with `velmora render`.");
  } else {
    return base::unexpected("Cannot open X display: DISPLAY is not set; name one with --display NAME (e.g. :0)");
  }
  if (name.empty()) return base::unexpected("Cannot open X display \"\": the display name is empty");

  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(name.c_str(), &screen_number);
  if (const int code = xcb_connection_has_error(c); code != 0) {
    xcb_disconnect(c);
    return base::unexpected("Cannot open X display " + name + ": " + connection_error_text(code));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0 || it.data == nullptr) {
    xcb_disconnect(c);
    return base::unexpected("Cannot open X display " + name + ": " +
                            connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN));
  }
  return std::make_unique<Connection>(c, it.data, std::move(name));
}

base::Outcome<source::ScreenRegion> resolve_region(const Connection& connection,
                                                    const std::optional<source::ScreenRegion>& region) {
  const std::int64_t sw = connection.screen()->width_in_pixels;
  const std::int64_t sh = connection.screen()->height_in_pixels;
  if (!region) {
    return source::ScreenRegion{0, 0, static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh)};
  }
  const auto& r = *region;
  if (r.width == 0 || r.height == 0 || r.x < 0 || r.y < 0 || r.x + std::int64_t{r.width} > sw ||
      r.y + std::int64_t{r.height} > sh) {
    return base::unexpected("The region " + source::format_region(r) + " does not lie on the screen of X display " +
                            connection.name() + ", which is " + std::to_string(sw) + "x" + std::to_string(sh) +
                            " pixels");
  }
  return r;
}

}  // namespace velmora::platform::x11
