#pragma once
// A connection to an X display, and the checks every X11 capture part makes on opening one.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <xcb/xcb.h>

#include "base/outcome.hpp"
#include "source/screen_source.hpp"

namespace velmora::platform::x11 {

// An XCB reply, which the caller owns and frees with free().
template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// How long a reply may take before the server counts as gone: far beyond any real answer,
// short enough that a stopped or wedged server does not hold a recording for ever.
inline constexpr std::chrono::seconds kReplyTimeout{10};

// Owns an open xcb connection and knows its screen.
class Connection {
 public:
  Connection(xcb_connection_t* connection, xcb_screen_t* screen, std::string name)
      : connection_(connection), screen_(screen), name_(std::move(name)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return connection_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  // The display name it was opened with (":1", "host:0.1").
  const std::string& name() const { return name_; }
  // Why the connection has broken, or empty while it works.
  std::optional<std::string> broken_reason() const;

  // Waits for the reply to request `sequence` (a cookie's .sequence) the way xcb's
  // xcb_*_reply functions do, but never for ever: on the connection's socket, in slices of
  // a few tens of milliseconds, ending early once interrupt() was called, and after
  // kReplyTimeout. The reply (to be freed) or nullptr, with the X error in `error` when
  // there is one; why_no_reply() tells what happened then. One thread per connection waits.
  template <typename T>
  Reply<T> wait_for(unsigned sequence, xcb_generic_error_t** error = nullptr) {
    return Reply<T>(static_cast<T*>(wait_for_reply(sequence, error)));
  }
  void* wait_for_reply(unsigned sequence, xcb_generic_error_t** error);
  // xcb_request_check, bounded like wait_for: the X error the checked request caused (to be
  // freed), or nullptr when it succeeded. `answered` is false when the server gave no answer
  // (why_no_reply() says why); the request's fate is then unknown.
  xcb_generic_error_t* check(xcb_void_cookie_t cookie, bool& answered);
  // Thread-safe: every wait, the one in progress and the later ones, ends without a reply.
  void interrupt() { interrupted_ = true; }
  bool interrupted() const { return interrupted_.load(); }
  // Why the last wait_for_reply gave no reply: "interrupted", "X display :1 has not answered
  // for 10 s", the broken connection, or "the X server refused the request" for an X error.
  const std::string& why_no_reply() const { return why_no_reply_; }

 private:
  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
  std::string name_;
  std::atomic<bool> interrupted_{false};
  std::string why_no_reply_;
};

// Opens `display`, or the one DISPLAY names when it is empty. The failure says which display
// could not be opened and why; with no DISPLAY in a Wayland session it explains that X11 has
// no access to that screen and what to do instead.
base::Outcome<std::unique_ptr<Connection>> open_display(const std::optional<std::string>& display);

// Words for an xcb_connection_has_error() code.
std::string connection_error_text(int code);

// The region itself when it lies wholly on the connection's screen, the whole screen when it
// is empty; a failure naming the region and the screen size otherwise.
base::Outcome<source::ScreenRegion> resolve_region(const Connection& connection,
                                                    const std::optional<source::ScreenRegion>& region);

}  // namespace velmora::platform::x11
