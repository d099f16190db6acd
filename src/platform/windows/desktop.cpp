#include "platform/windows/desktop.hpp"

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace velmora::platform::windows {

namespace {

void become_dpi_aware() {
  // Per-monitor awareness (Windows 10 1703 and later) where the system has it, else the
  // system-wide kind: either way a grab is not a scaled-down copy on a high-DPI screen.
  using SetContext = BOOL(WINAPI*)(HANDLE);
  if (HMODULE user32 = ::GetModuleHandleW(L"user32.dll")) {
    if (auto set = reinterpret_cast<SetContext>(
            reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
      // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
      if (set(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-4)))) return;
    }
  }
  ::SetProcessDPIAware();
}

}  // namespace

VirtualScreen virtual_screen() {
  static std::once_flag once;
  std::call_once(once, become_dpi_aware);
  VirtualScreen s;
  s.left = ::GetSystemMetrics(SM_XVIRTUALSCREEN);
  s.top = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  s.width = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
  s.height = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  return s;
}

base::Outcome<source::ScreenRegion> resolve_region(const VirtualScreen& screen,
                                                    const std::optional<source::ScreenRegion>& region) {
  const std::int64_t sw = screen.width;
  const std::int64_t sh = screen.height;
  if (sw <= 0 || sh <= 0) return base::unexpected("The Windows desktop reports no screen to record");
  if (!region) return source::ScreenRegion{0, 0, static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh)};
  const auto& r = *region;
  if (r.width == 0 || r.height == 0 || r.x < 0 || r.y < 0 || r.x + std::int64_t{r.width} > sw ||
      r.y + std::int64_t{r.height} > sh)
    return base::unexpected("The region " + source::format_region(r) + " does not lie on the Windows desktop, which is " +
                            std::to_string(sw) + "x" + std::to_string(sh) + " pixels");
  return r;
}

}  // namespace velmora::platform::windows
