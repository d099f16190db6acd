#pragma once
// The Windows desktop as the capture back end sees it: the virtual screen (every monitor),
// with region coordinates counted from its top-left corner, as on X the root window's.
#include <optional>

#include "base/outcome.hpp"
#include "source/screen_source.hpp"

namespace velmora::platform::windows {

// Where the virtual screen starts in the system's screen coordinates (negative when a monitor
// lies left of or above the primary one) and its size.
struct VirtualScreen {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// Makes the process DPI-aware once, so that sizes, grabs and pointer positions are in real
// pixels rather than scaled ones, then reads the virtual screen.
VirtualScreen virtual_screen();

// The whole virtual screen when `region` is empty; otherwise `region` when it lies on it.
// Error: "The region WxH+X+Y does not lie on the Windows desktop, which is WxH pixels".
base::Outcome<source::ScreenRegion> resolve_region(const VirtualScreen& screen,
                                                    const std::optional<source::ScreenRegion>& region);

}  // namespace velmora::platform::windows
