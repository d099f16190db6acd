#pragma once
// Grabs the Windows desktop (or a region of it) with GDI: one BitBlt from the screen into a
// 32-bit DIB section, the pointer drawn in with its own shape (GetCursorInfo, DrawIconEx), then
// BGRA turned into RGBA. GDI works on every Windows and under Wine; it costs a copy through the
// compositor per frame, which at the recording rates (at most 60 fps) is affordable.
#include <atomic>
#include <memory>
#include <optional>

#include "base/outcome.hpp"
#include "source/screen_source.hpp"
#include "platform/windows/desktop.hpp"

namespace velmora::platform::windows {

class GdiScreenGrabber : public source::ScreenGrabber {
 public:
  // Fails when the region does not lie on the desktop or GDI gives no screen to copy from.
  static base::Outcome<std::unique_ptr<GdiScreenGrabber>> open(const std::optional<source::ScreenRegion>& region,
                                                               bool draw_cursor = true);
  ~GdiScreenGrabber() override;
  GdiScreenGrabber(const GdiScreenGrabber&) = delete;
  GdiScreenGrabber& operator=(const GdiScreenGrabber&) = delete;

  source::FrameSize frame_size() const override { return {region_.width, region_.height}; }
  base::Status grab(base::RgbaFrame& frame) override;
  // A BitBlt does not wait on anything that could hang, so it is enough that later grabs fail.
  void interrupt() override { interrupted_ = true; }

  const source::ScreenRegion& region() const { return region_; }

 private:
  GdiScreenGrabber(VirtualScreen screen, source::ScreenRegion region, bool draw_cursor)
      : screen_(screen), region_(region), draw_cursor_(draw_cursor) {}
  void draw_cursor();

  VirtualScreen screen_;
  source::ScreenRegion region_;
  bool draw_cursor_;
  std::atomic<bool> interrupted_{false};
  // HDC, HDC, HBITMAP, HGDIOBJ: kept opaque so that this header needs no windows.h.
  void* screen_dc_ = nullptr;
  void* memory_dc_ = nullptr;
  void* bitmap_ = nullptr;
  void* old_bitmap_ = nullptr;
  unsigned char* bits_ = nullptr;  // the DIB section's pixels, top row first, BGRA
};

}  // namespace velmora::platform::windows
