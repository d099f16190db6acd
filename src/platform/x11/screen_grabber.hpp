#pragma once
// Grabs the X screen (or a region of it) with the pointer painted in. With MIT-SHM the server
// writes the picture into memory shared with us, so a grab costs one request and a copy;
// without it (a remote display, or when forced off) the picture comes through the socket.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/outcome.hpp"
#include "source/screen_source.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/pixels.hpp"

namespace velmora::platform::x11 {

struct GrabOptions {
  std::optional<std::string> display;          // empty: DISPLAY
  std::optional<source::ScreenRegion> region;  // empty: the whole screen
  bool use_shm = true;                          // false: always the plain GetImage path
  bool draw_cursor = true;
};

class X11ScreenGrabber : public source::ScreenGrabber {
 public:
  static base::Outcome<std::unique_ptr<X11ScreenGrabber>> open(const GrabOptions& options);
  ~X11ScreenGrabber() override;
  X11ScreenGrabber(const X11ScreenGrabber&) = delete;
  X11ScreenGrabber& operator=(const X11ScreenGrabber&) = delete;

  source::FrameSize frame_size() const override { return {region_.width, region_.height}; }
  base::Status grab(base::RgbaFrame& frame) override;
  void interrupt() override { connection_->interrupt(); }

  const source::ScreenRegion& region() const { return region_; }
  const std::string& display_name() const { return connection_->name(); }
  // Whether grabs go through a shared memory segment.
  bool uses_shm() const { return shm_address_ != nullptr; }
  // Whether the pointer is painted in (asked for, and the server has XFixes).
  bool draws_cursor() const { return draw_cursor_; }

 private:
  X11ScreenGrabber(std::unique_ptr<Connection> connection, source::ScreenRegion region, PixelFormat format,
                   PixelLayout layout)
      : connection_(std::move(connection)), region_(region), format_(format), layout_(layout) {}
  bool attach_shared_memory();
  void detach_shared_memory();
  base::Status failed(const std::string& what, xcb_generic_error_t* error) const;

  std::unique_ptr<Connection> connection_;
  source::ScreenRegion region_;
  PixelFormat format_;
  PixelLayout layout_;
  std::size_t stride_ = 0;
  bool draw_cursor_ = false;
  std::uint32_t shm_segment_ = 0;  // xcb_shm_seg_t
  void* shm_address_ = nullptr;
  CursorImage cursor_;
};

}  // namespace velmora::platform::x11
