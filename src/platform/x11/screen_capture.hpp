#pragma once
// Grabs the X screen (or a region of it) with the pointer painted in. With MIT-SHM the server
// writes the picture into memory shared with us, so a grab costs one request and a copy;
// without it (a remote display, or when forced off) the picture comes through the socket.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/outcome.hpp"
#include "capture/live_capture.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/pixels.hpp"

namespace velmora::platform::x11 {

struct CaptureOptions {
  std::optional<std::string> display;          // empty: DISPLAY
  std::optional<capture::ScreenRegion> region;  // empty: the whole screen
  bool use_shm = true;                          // false: always the plain GetImage path
  bool draw_cursor = true;
};

class X11ScreenCapture : public capture::ScreenCapture {
 public:
  static base::Outcome<std::unique_ptr<X11ScreenCapture>> open(const CaptureOptions& options);
  ~X11ScreenCapture() override;
  X11ScreenCapture(const X11ScreenCapture&) = delete;
  X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

  capture::FrameSize frame_size() const override { return {region_.width, region_.height}; }
  base::Status grab(base::RgbaFrame& frame) override;
  void interrupt() override { connection_->interrupt(); }

  const capture::ScreenRegion& region() const { return region_; }
  const std::string& display_name() const { return connection_->name(); }
  // Whether grabs go through a shared memory segment.
  bool uses_shm() const { return shm_address_ != nullptr; }
  // Whether the pointer is painted in (asked for, and the server has XFixes).
  bool draws_cursor() const { return draw_cursor_; }

 private:
  X11ScreenCapture(std::unique_ptr<Connection> connection, capture::ScreenRegion region, PixelFormat format,
                   PixelLayout layout)
      : connection_(std::move(connection)), region_(region), format_(format), layout_(layout) {}
  bool attach_shared_memory();
  void detach_shared_memory();
  base::Status failed(const std::string& what, xcb_generic_error_t* error) const;

  std::unique_ptr<Connection> connection_;
  capture::ScreenRegion region_;
  PixelFormat format_;
  PixelLayout layout_;
  std::size_t stride_ = 0;
  bool draw_cursor_ = false;
  std::uint32_t shm_segment_ = 0;  // xcb_shm_seg_t
  void* shm_address_ = nullptr;
  CursorImage cursor_;
};

}  // namespace velmora::platform::x11
