#include "main/record_backends.hpp"

#ifdef VELMORA_HAVE_X11
#include "platform/x11/click_source.hpp"
#include "platform/x11/cursor_source.hpp"
#include "platform/x11/screen_grabber.hpp"
#elif defined(_WIN32)
#include "platform/windows/gdi_screen_grabber.hpp"
#include "platform/windows/mouse_hook_clicks.hpp"
#endif

namespace velmora::commands {
namespace {

#ifdef VELMORA_HAVE_X11
base::Outcome<source::RecordDevices> open_x11(const source::RecordTarget& target) {
  platform::x11::GrabOptions options;
  // The pointer goes to a track of its own where the display can report it, and the frames
  // are grabbed without it; elsewhere it stays painted in.
  auto cursor = platform::x11::X11CursorSource::open(target.display, target.region);
  options.draw_cursor = !cursor.has_value();
  options.display = target.display;
  options.region = target.region;
  auto screen = platform::x11::X11ScreenGrabber::open(options);
  if (!screen.has_value()) return base::unexpected(screen.error());
  source::RecordDevices devices;
  // The display the screen came from, so both listen to the same server even if DISPLAY is
  // read differently later.
  const std::optional<std::string> display = screen.value()->display_name();
  devices.display = *display;
  devices.region = screen.value()->region();
  devices.screen = std::move(screen.value());
  if (cursor.has_value()) devices.cursor = std::move(cursor.value());
  auto clicks = platform::x11::X11ClickSource::open(display, devices.region);
  if (clicks.has_value())
    devices.clicks = std::move(clicks.value());
  else
    devices.clicks_warning = clicks.error();
  return devices;
}
#elif defined(_WIN32)
base::Outcome<source::RecordDevices> open_gdi(const source::RecordTarget& target) {
  // One desktop: nothing to choose but the region.
  if (target.display)
    return base::unexpected("--display names an X display; on Windows the desktop is recorded (choose a part of it "
                            "with --region)");
  auto screen = platform::windows::GdiScreenGrabber::open(target.region);
  if (!screen.has_value()) return base::unexpected(screen.error());
  source::RecordDevices devices;
  devices.display = "the Windows desktop";
  devices.region = screen.value()->region();
  auto clicks = platform::windows::MouseHookClickSource::open(devices.region);
  devices.screen = std::move(screen.value());
  if (clicks.has_value())
    devices.clicks = std::move(clicks.value());
  else
    devices.clicks_warning = clicks.error();
  return devices;
}
#endif

std::vector<source::RecordBackend> built_in() {
  std::vector<source::RecordBackend> rows;
#ifdef VELMORA_HAVE_X11
  rows.push_back({"x11", open_x11});
#elif defined(_WIN32)
  rows.push_back({"gdi", open_gdi});
#endif
  return rows;
}

}  // namespace

const std::vector<source::RecordBackend>& capture_backends() {
  static const std::vector<source::RecordBackend> rows = built_in();
  return rows;
}

}  // namespace velmora::commands
