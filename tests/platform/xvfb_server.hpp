#pragma once
// A private Xvfb for one test, and a small XCB client that puts known pictures on it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace velmora::testing {

// Starts Xvfb on the first free display from :90 up, waits (bounded) until it accepts
// connections, and ends it on destruction.
class XvfbServer {
 public:
  // Whether an Xvfb binary is on PATH; tests skip without one.
  static bool available();
  // `screen` as Xvfb takes it ("640x480x24"); `extra` are further server arguments.
  explicit XvfbServer(const std::string& screen = "640x480x24", const std::vector<std::string>& extra = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return pid_ > 0; }
  // Why it could not be started, when it could not.
  const std::string& failure() const { return failure_; }
  const std::string& display() const { return display_; }
  int pid() const { return pid_; }
  // Ends the server now, as a crash of the X session would.
  void stop();

 private:
  int pid_ = -1;
  int claim_fd_ = -1;
  std::string display_;
  std::string failure_;
};

// Runs xdotool against `display` with the given arguments; true when it exited with 0.
bool xdotool(const std::string& display, const std::vector<std::string>& args);

// A client that paints the screen: root colour, solid windows, drawn images, a cursor.
class ScreenPainter {
 public:
  explicit ScreenPainter(const std::string& display);
  ~ScreenPainter();
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;

  bool connected() const;
  // Colours are 0xRRGGBB.
  void fill_root(std::uint32_t rgb);
  // Maps a window filled with `rgb` that reports button presses to this client.
  xcb_window_t map_window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb);
  // Maps a window showing `pixels` (0xRRGGBB, row by row).
  xcb_window_t map_image(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                         const std::vector<std::uint32_t>& pixels);
  // Gives the root window a 16x16 cursor that is a 3x3 block of `rgb` around the hotspot
  // (hot_x, hot_y).
  void set_block_cursor(std::uint16_t hot_x, std::uint16_t hot_y, std::uint32_t rgb);
  // Waits (bounded) for a button press on one of our windows; its button number.
  std::optional<int> wait_for_button_press(int timeout_ms);
  // Waits until the server has carried out everything sent so far.
  void sync();

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace velmora::testing
