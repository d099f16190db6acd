// The Windows capture back end driven on its own, for scripts/test-windows: `velmora record`
// needs FFmpeg's DLLs for its capture file, which this machine has no Windows build of, so the
// grabs and the hook are checked here through the same interfaces and frame source the record
// use case drives.
//
//   velmora_grab_check window X Y W H SECONDS
//       shows a borderless window at (X, Y), W x H pixels, its top half one colour and its bottom
//       half another (kTop, kBottom), for SECONDS at most; prints "window up" once it is shown
//   velmora_grab_check record WxH+X+Y FPS MILLISECONDS FOLDER
//       records the region through GdiScreenGrabber, MouseHookClickSource and LiveFrameSource;
//       prints "recording" once the hook is in place, then writes FOLDER/first.png,
//       FOLDER/last.png and FOLDER/clicks.json ([{"t_ms":..,"button":..,"x":..,"y":..}, ...])
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "source/screen_source.hpp"
#include "platform/still_codec.hpp"
#include "platform/windows/gdi_screen_grabber.hpp"
#include "platform/windows/mouse_hook_clicks.hpp"

namespace {

using namespace velmora;

constexpr COLORREF kTop = RGB(0x20, 0xA0, 0x60);
constexpr COLORREF kBottom = RGB(0xC0, 0x30, 0x90);

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(window, &paint);
      RECT r;
      ::GetClientRect(window, &r);
      const LONG middle = r.bottom / 2;
      RECT top{0, 0, r.right, middle}, bottom{0, middle, r.right, r.bottom};
      HBRUSH a = ::CreateSolidBrush(kTop), b = ::CreateSolidBrush(kBottom);
      ::FillRect(dc, &top, a);
      ::FillRect(dc, &bottom, b);
      ::DeleteObject(a);
      ::DeleteObject(b);
      ::EndPaint(window, &paint);
      return 0;
    }
    case WM_TIMER:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, w, l);
  }
}

int show_window(int x, int y, int w, int h, int seconds) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = L"VelmoraCaptureCheck";
  if (!::RegisterClassW(&wc)) return 1;
  HWND window = ::CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"velmora capture check", WS_POPUP | WS_VISIBLE,
                                  x, y, w, h, nullptr, nullptr, wc.hInstance, nullptr);
  if (!window) return 1;
  ::UpdateWindow(window);
  ::SetTimer(window, 1, static_cast<UINT>(seconds) * 1000, nullptr);
  std::printf("window up\n");
  std::fflush(stdout);
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}

bool save_png(const base::RgbaFrame& frame, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool ok = platform::write_still(platform::StillFormat::Png, frame, out).has_value();
  return std::fclose(out) == 0 && ok;
}

int record(const std::string& region_text, std::uint32_t fps, long ms, const std::string& folder) {
  auto region = source::parse_region(region_text);
  if (!region.has_value()) return std::fprintf(stderr, "%s\n", region.error().c_str()), 2;
  auto screen = platform::windows::GdiScreenGrabber::open(region.value());
  if (!screen.has_value()) return std::fprintf(stderr, "%s\n", screen.error().c_str()), 1;
  auto clicks = platform::windows::MouseHookClickSource::open(region.value());
  if (!clicks.has_value()) return std::fprintf(stderr, "%s\n", clicks.error().c_str()), 1;
  const auto start = source::MonotonicClock::now();
  auto live = source::LiveFrameSource::create(*screen.value(), fps, std::chrono::milliseconds(ms), start);
  if (!live.has_value()) return std::fprintf(stderr, "%s\n", live.error().c_str()), 1;
  if (auto started = clicks.value()->start(start); !started.has_value())
    return std::fprintf(stderr, "%s\n", started.error().c_str()), 1;
  std::printf("recording\n");
  std::fflush(stdout);
  base::RgbaFrame frame, first;
  std::uint64_t frames = 0;
  for (;;) {
    const source::FrameRead read = live.value()->read_next(frame);
    if (read.at_end()) break;
    if (read.failed()) return std::fprintf(stderr, "%s\n", read.error().c_str()), 1;
    if (frames++ == 0) first = frame;
  }
  clicks.value()->stop();
  if (frames == 0) return std::fprintf(stderr, "no frame grabbed\n"), 1;
  if (!save_png(first, folder + "/first.png") || !save_png(frame, folder + "/last.png"))
    return std::fprintf(stderr, "cannot write the frames\n"), 1;
  std::string json = "[";
  for (const auto& p : clicks.value()->take_presses()) {
    if (json.size() > 1) json += ",";
    json += "{\"t_ms\":" + std::to_string(p.point.timestamp_ms) + ",\"button\":" +
            std::to_string(static_cast<int>(p.button)) + ",\"x\":" + std::to_string(static_cast<long>(p.point.x)) +
            ",\"y\":" + std::to_string(static_cast<long>(p.point.y)) + "}";
  }
  json += "]\n";
  std::FILE* out = std::fopen((folder + "/clicks.json").c_str(), "wb");
  if (!out || std::fwrite(json.data(), 1, json.size(), out) != json.size() || std::fclose(out) != 0) return 1;
  std::printf("%llu frames, %llu dropped\n", static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(live.value()->dropped_frames()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 6 && a[0] == "window")
    return show_window(std::atoi(a[1].c_str()), std::atoi(a[2].c_str()), std::atoi(a[3].c_str()),
                       std::atoi(a[4].c_str()), std::atoi(a[5].c_str()));
  if (a.size() == 5 && a[0] == "record")
    return record(a[1], static_cast<std::uint32_t>(std::atoi(a[2].c_str())), std::atol(a[3].c_str()), a[4]);
  std::fprintf(stderr, "usage: velmora_grab_check window X Y W H SECONDS | record REGION FPS MS FOLDER\n");
  return 2;
}
