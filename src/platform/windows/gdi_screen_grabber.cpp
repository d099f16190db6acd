#include "platform/windows/gdi_screen_grabber.hpp"

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/windows_text.hpp"

namespace velmora::platform::windows {

namespace {

HDC dc(void* p) { return static_cast<HDC>(p); }

std::string last_error() { return error_text(::GetLastError()); }

}  // namespace

base::Outcome<std::unique_ptr<GdiScreenGrabber>> GdiScreenGrabber::open(
    const std::optional<source::ScreenRegion>& region, bool draw_cursor) {
  const VirtualScreen screen = virtual_screen();
  auto resolved = resolve_region(screen, region);
  if (!resolved.has_value()) return base::unexpected(resolved.error());
  std::unique_ptr<GdiScreenGrabber> capture(new GdiScreenGrabber(screen, resolved.value(), draw_cursor));
  const auto cannot = [](const std::string& what) {
    return base::unexpected("Cannot capture the Windows desktop: " + what + " failed: " + last_error());
  };
  capture->screen_dc_ = ::GetDC(nullptr);
  if (!capture->screen_dc_) return cannot("GetDC");
  capture->memory_dc_ = ::CreateCompatibleDC(dc(capture->screen_dc_));
  if (!capture->memory_dc_) return cannot("CreateCompatibleDC");
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = static_cast<LONG>(capture->region_.width);
  info.bmiHeader.biHeight = -static_cast<LONG>(capture->region_.height);  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  capture->bitmap_ = ::CreateDIBSection(dc(capture->screen_dc_), &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!capture->bitmap_ || !bits) return cannot("CreateDIBSection");
  capture->bits_ = static_cast<unsigned char*>(bits);
  capture->old_bitmap_ = ::SelectObject(dc(capture->memory_dc_), static_cast<HBITMAP>(capture->bitmap_));
  return capture;
}

GdiScreenGrabber::~GdiScreenGrabber() {
  if (memory_dc_ && old_bitmap_) ::SelectObject(dc(memory_dc_), static_cast<HGDIOBJ>(old_bitmap_));
  if (bitmap_) ::DeleteObject(static_cast<HBITMAP>(bitmap_));
  if (memory_dc_) ::DeleteDC(dc(memory_dc_));
  if (screen_dc_) ::ReleaseDC(nullptr, dc(screen_dc_));
}

void GdiScreenGrabber::draw_cursor() {
  CURSORINFO info{};
  info.cbSize = sizeof info;
  if (!::GetCursorInfo(&info) || !(info.flags & CURSOR_SHOWING)) return;
  // The shape is the one the window under the pointer set. Windows shares cursor handles
  // between processes; Wine does not, and refuses another process's handle: then the pointer
  // is drawn as the standard arrow, which is still where the viewer must see it.
  HCURSOR cursor = info.hCursor;
  ICONINFO icon{};
  if (!cursor || !::GetIconInfo(cursor, &icon)) {
    cursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    if (!cursor || !::GetIconInfo(cursor, &icon)) return;
  }
  if (icon.hbmMask) ::DeleteObject(icon.hbmMask);
  if (icon.hbmColor) ::DeleteObject(icon.hbmColor);
  // The position is the hot spot's; the picture starts up and left of it.
  const int x = info.ptScreenPos.x - static_cast<int>(icon.xHotspot) - screen_.left - region_.x;
  const int y = info.ptScreenPos.y - static_cast<int>(icon.yHotspot) - screen_.top - region_.y;
  ::DrawIconEx(dc(memory_dc_), x, y, cursor, 0, 0, 0, nullptr, DI_NORMAL);
}

base::Status GdiScreenGrabber::grab(base::RgbaFrame& frame) {
  if (interrupted_.load()) return base::unexpected("Grabbing the Windows desktop was interrupted");
  // CAPTUREBLT takes layered (translucent) windows as they are shown.
  if (!::BitBlt(dc(memory_dc_), 0, 0, static_cast<int>(region_.width), static_cast<int>(region_.height),
                dc(screen_dc_), screen_.left + region_.x, screen_.top + region_.y, SRCCOPY | CAPTUREBLT))
    return base::unexpected("Grabbing the Windows desktop failed: " + last_error());
  if (draw_cursor_) draw_cursor();
  ::GdiFlush();  // the DIB's memory is read directly: every GDI call on it must be done
  if (frame.width != region_.width || frame.height != region_.height) frame = base::RgbaFrame(region_.width, region_.height);
  const std::size_t count = static_cast<std::size_t>(region_.width) * region_.height;
  const unsigned char* in = bits_;
  unsigned char* out = frame.pixels.data();
  for (std::size_t i = 0; i < count; ++i, in += 4, out += 4) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    out[3] = 255;  // GDI leaves the fourth byte undefined
  }
  return {};
}

}  // namespace velmora::platform::windows
