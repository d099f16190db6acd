// The X11 screen grabber and click listener against a real X server (a private Xvfb per test),
// and the pixel translation and cursor painting they rest on.
#ifdef VELMORA_HAVE_X11

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "source/screen_source.hpp"
#include "platform/x11/click_source.hpp"
#include "platform/x11/pixels.hpp"
#include "platform/x11/screen_grabber.hpp"
#include "platform/xvfb_server.hpp"

namespace velmora::platform::x11 {
namespace {

using namespace std::chrono_literals;
using source::MonotonicClock;
using base::RgbaFrame;
using source::ScreenRegion;
using testing::ScreenPainter;
using testing::XvfbServer;

constexpr std::uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff;

#define START_XVFB(server, ...)                                         \
  if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed"; \
  XvfbServer server{__VA_ARGS__};                                        \
  ASSERT_TRUE(server.running()) << server.failure()

std::uint32_t rgb_at(const RgbaFrame& f, std::uint32_t x, std::uint32_t y) {
  const auto* p = f.at(x, y);
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

// A picture where every pixel differs from its neighbours in all three channels.
std::vector<std::uint32_t> pattern(std::uint16_t w, std::uint16_t h) {
  std::vector<std::uint32_t> p;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) p.push_back(((x * 7 + y) & 0xff) << 16 | ((x + y * 5) & 0xff) << 8 | ((x * y + 3) & 0xff));
  }
  return p;
}

std::unique_ptr<X11ScreenGrabber> open_capture(const GrabOptions& options) {
  auto opened = X11ScreenGrabber::open(options);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  return opened.has_value() ? std::move(opened.value()) : nullptr;
}

// Sets (or with an empty value, clears) an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// --- The pixel formats a server may use -------------------------------------------------

TEST(X11Pixels, EveryByteOrderAndChannelOrderBecomesRgba) {
  struct Case {
    const char* name;
    PixelFormat format;
    std::uint32_t width;
    std::vector<std::uint8_t> row;  // one image row, padding included
  } cases[] = {
      // Two pixels: (0x11,0x22,0x33) and (0xaa,0xbb,0xcc) in every layout.
      {"BGRX, LSB first", {24, 32, 32, false, true, 0xff0000, 0xff00, 0xff}, 2, {0x33, 0x22, 0x11, 0x00, 0xcc, 0xbb, 0xaa, 0x7f}},
      {"XRGB, MSB first", {24, 32, 32, true, true, 0xff0000, 0xff00, 0xff}, 2, {0x00, 0x11, 0x22, 0x33, 0x7f, 0xaa, 0xbb, 0xcc}},
      {"RGBX masks, LSB first", {24, 32, 32, false, true, 0xff, 0xff00, 0xff0000}, 2, {0x11, 0x22, 0x33, 0x00, 0xaa, 0xbb, 0xcc, 0x00}},
      {"32-bit depth keeps alpha out", {32, 32, 32, false, true, 0xff0000, 0xff00, 0xff}, 2, {0x33, 0x22, 0x11, 0x40, 0xcc, 0xbb, 0xaa, 0x00}},
      {"packed 24 bits, LSB first, row padded", {24, 24, 32, false, true, 0xff0000, 0xff00, 0xff}, 2, {0x33, 0x22, 0x11, 0xcc, 0xbb, 0xaa, 0xee, 0xee}},
      {"packed 24 bits, MSB first", {24, 24, 32, true, true, 0xff0000, 0xff00, 0xff}, 2, {0x11, 0x22, 0x33, 0xaa, 0xbb, 0xcc, 0xee, 0xee}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = layout_for(c.format);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    const std::size_t stride = row_stride(c.format, c.width);
    ASSERT_EQ(stride, c.row.size());
    // Two rows, the second a copy: the stride must be honoured.
    std::vector<std::uint8_t> image = c.row;
    image.insert(image.end(), c.row.begin(), c.row.end());
    RgbaFrame frame(c.width, 2);
    convert_to_rgba(image.data(), stride, layout.value(), frame);
    const std::vector<std::uint8_t> expected = {0x11, 0x22, 0x33, 255, 0xaa, 0xbb, 0xcc, 255,
                                                0x11, 0x22, 0x33, 255, 0xaa, 0xbb, 0xcc, 255};
    EXPECT_EQ(frame.pixels, expected);
  }
}

TEST(X11Pixels, FormatsWithoutWholeByteChannelsAreRefusedByName) {
  struct Case {
    PixelFormat format;
    const char* says;
  } cases[] = {
      {{16, 16, 32, false, true, 0xf800, 0x07e0, 0x001f}, "depth 16, 16 bits per pixel"},
      {{8, 8, 32, false, false, 0, 0, 0}, "colour palette"},
      {{30, 32, 32, false, true, 0x3ff00000, 0xffc00, 0x3ff}, "not one byte per channel"},
      {{24, 32, 32, false, true, 0xff0000, 0xff0000, 0xff}, "not one byte per channel"},
  };
  for (const auto& c : cases) {
    auto layout = layout_for(c.format);
    ASSERT_FALSE(layout.has_value()) << c.says;
    EXPECT_NE(layout.error().find(c.says), std::string::npos) << layout.error();
  }
}

TEST(X11Cursor, PremultipliedBlendAtTheHotspotClippedToTheFrame) {
  CursorImage cursor;
  cursor.width = 2;
  cursor.height = 2;
  cursor.hot_x = 1;
  cursor.hot_y = 1;
  // Opaque red, half-transparent white (premultiplied), fully transparent, opaque green.
  cursor.argb = {0xffff0000, 0x80808080, 0x00000000, 0xff00ff00};
  const std::uint32_t grey = 0x646464, half = 0xb2b2b2;  // 128 + 100 * 127 / 255
  struct Case {
    const char* name;
    std::int32_t pointer_x, pointer_y, origin_x, origin_y;
    std::vector<std::uint32_t> expected;  // the 3x3 frame, row by row
  } cases[] = {
      {"whole cursor", 1, 1, 0, 0, {kRed, half, grey, grey, kGreen, grey, grey, grey, grey}},
      {"frame origin off the screen's", 11, 21, 10, 20, {kRed, half, grey, grey, kGreen, grey, grey, grey, grey}},
      {"clipped at the top left", 0, 0, 0, 0, {kGreen, grey, grey, grey, grey, grey, grey, grey, grey}},
      {"clipped at the bottom right", 3, 3, 0, 0, {grey, grey, grey, grey, grey, grey, grey, grey, kRed}},
      {"wholly outside", 5, 1, 0, 0, {grey, grey, grey, grey, grey, grey, grey, grey, grey}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaFrame frame(3, 3);
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
      frame.pixels[i] = frame.pixels[i + 1] = frame.pixels[i + 2] = 100;
      frame.pixels[i + 3] = 255;
    }
    cursor.pointer_x = c.pointer_x;
    cursor.pointer_y = c.pointer_y;
    blend_cursor(frame, cursor, c.origin_x, c.origin_y);
    std::vector<std::uint32_t> got;
    for (std::uint32_t y = 0; y < 3; ++y)
      for (std::uint32_t x = 0; x < 3; ++x) got.push_back(rgb_at(frame, x, y));
    EXPECT_EQ(got, c.expected);
  }
}

// --- Opening a display ------------------------------------------------------------------

TEST(X11Display, UnreachableOrMalformedDisplaysSayWhichAndWhy) {
  struct Case {
    const char* display;
    const char* reason;
  } cases[] = {
      {":99999", "no X server accepted the connection"},
      {"no display here", "could not be understood"},
  };
  for (const auto& c : cases) {
    auto capture = X11ScreenGrabber::open(GrabOptions{c.display, std::nullopt, true, true});
    ASSERT_FALSE(capture.has_value()) << c.display;
    EXPECT_EQ(capture.error().rfind(std::string("Cannot open X display ") + c.display + ": ", 0), 0u) << capture.error();
    EXPECT_NE(capture.error().find(c.reason), std::string::npos) << capture.error();
    auto clicks = X11ClickSource::open(std::string(c.display), std::nullopt);
    ASSERT_FALSE(clicks.has_value());
    EXPECT_EQ(clicks.error(), capture.error());
  }
}

TEST(X11Display, WithoutDisplayTheWaylandSessionIsNamedAndRenderSuggested) {
  ScopedEnv no_display("DISPLAY", nullptr);
  {
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-7");
    auto capture = X11ScreenGrabber::open({});
    ASSERT_FALSE(capture.has_value());
    for (const char* part : {"Cannot open X display", "Wayland session", "wayland-7", "without XWayland",
                             "desktop's own recorder", "velmora render"}) {
      EXPECT_NE(capture.error().find(part), std::string::npos) << part << " in: " << capture.error();
    }
  }
  ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  auto capture = X11ScreenGrabber::open({});
  ASSERT_FALSE(capture.has_value());
  EXPECT_NE(capture.error().find("DISPLAY is not set"), std::string::npos) << capture.error();
  EXPECT_EQ(capture.error().find("Wayland"), std::string::npos) << capture.error();
}

// The claim that keeps side-by-side tests off each other's display numbers must not lock out
// another user: root running the tests first once left claims only root could lock.
TEST(XvfbClaims, ClaimFilesStayLockableByEveryUser) {
  START_XVFB(server);
  const std::string claim = "/tmp/.velmora-xvfb-" + server.display().substr(1) + ".lock";
  struct stat st {};
  ASSERT_EQ(::stat(claim.c_str(), &st), 0) << claim;
  if (st.st_uid == ::geteuid()) {
    EXPECT_EQ(st.st_mode & 0777, 0666u);
  }
  if (::geteuid() != 0) return;
  // Another user opens it and finds it held (EWOULDBLOCK), not refused (EACCES).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    const int fd = ::open(claim.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) _exit(1);
    _exit(::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: cannot open, 2: not held, 3: cannot switch user";
}

TEST(X11Display, DisplayVariableIsUsedWithoutAnOptionAndMissingScreensAreNamed) {
  START_XVFB(server);
  {
    ScopedEnv display("DISPLAY", server.display().c_str());
    auto capture = open_capture({});
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->display_name(), server.display());
    EXPECT_EQ(capture->region(), (ScreenRegion{0, 0, 640, 480}));
  }
  auto capture = X11ScreenGrabber::open(GrabOptions{server.display() + ".3", std::nullopt, true, true});
  ASSERT_FALSE(capture.has_value());
  EXPECT_NE(capture.error().find("no screen of that number"), std::string::npos) << capture.error();
}

TEST(X11Display, ScreensWithoutWholeByteColoursAreRefused) {
  START_XVFB(server, "320x240x16");
  auto capture = X11ScreenGrabber::open(GrabOptions{server.display(), std::nullopt, true, true});
  ASSERT_FALSE(capture.has_value());
  EXPECT_NE(capture.error().find("Cannot capture X display " + server.display()), std::string::npos) << capture.error();
  EXPECT_NE(capture.error().find("depth 16"), std::string::npos) << capture.error();
}

// --- Regions ----------------------------------------------------------------------------

TEST(Region, ParsesWxHPlusXPlusYAndRejectsEverythingElse) {
  struct Good {
    const char* text;
    ScreenRegion region;
  } good[] = {{"1280x720+0+0", {0, 0, 1280, 720}}, {"1x1+5+7", {5, 7, 1, 1}}, {"640x480+32767+100", {32767, 100, 640, 480}}};
  for (const auto& g : good) {
    auto parsed = source::parse_region(g.text);
    ASSERT_TRUE(parsed.has_value()) << g.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), g.region) << g.text;
    EXPECT_EQ(source::format_region(parsed.value()), g.text);
  }
  for (const char* bad : {"", "1280x720", "1280x720+0", "0x10+0+0", "10x0+0+0", "axb+1+2", "10x10-1+0", "10x10+0+0+",
                          " 10x10+0+0", "10X10+0+0", "99999x1+0+0", "32768x1+0+0", "10x10+0+0 ", "+10x10+0+0"}) {
    auto parsed = source::parse_region(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_NE(parsed.error().find("expected WxH+X+Y"), std::string::npos) << parsed.error();
    EXPECT_NE(parsed.error().find(std::string("\"") + bad + "\""), std::string::npos) << parsed.error();
  }
}

TEST(Region, OutsideTheScreenIsAClearFailure) {
  START_XVFB(server);
  for (const char* text : {"641x480+0+0", "640x481+0+0", "100x100+541+0", "100x100+0+381", "10x10+700+700"}) {
    const ScreenRegion region = source::parse_region(text).value();
    auto capture = X11ScreenGrabber::open(GrabOptions{server.display(), region, true, true});
    ASSERT_FALSE(capture.has_value()) << text;
    EXPECT_EQ(capture.error(), std::string("The region ") + text + " does not lie on the screen of X display " +
                                   server.display() + ", which is 640x480 pixels");
    auto clicks = X11ClickSource::open(server.display(), region);
    ASSERT_FALSE(clicks.has_value()) << text;
    EXPECT_EQ(clicks.error(), capture.error());
  }
  auto edge = X11ScreenGrabber::open(GrabOptions{server.display(), ScreenRegion{540, 380, 100, 100}, true, true});
  EXPECT_TRUE(edge.has_value()) << edge.error();
}

// --- Grabbing -----------------------------------------------------------------------------

// A red root with a green window and a window showing `pattern`.
struct KnownScreen {
  static constexpr std::int16_t kGreenX = 100, kGreenY = 80, kPatternX = 300, kPatternY = 200;
  static constexpr std::uint16_t kGreenW = 120, kGreenH = 60, kPatternW = 64, kPatternH = 48;

  explicit KnownScreen(const std::string& display) : painter(display) {
    painter.fill_root(kRed);
    painter.map_window(kGreenX, kGreenY, kGreenW, kGreenH, kGreen);
    painter.map_image(kPatternX, kPatternY, kPatternW, kPatternH, pattern(kPatternW, kPatternH));
  }
  // The colour the screen shows at (x, y).
  static std::uint32_t expected(std::int32_t x, std::int32_t y) {
    static const std::vector<std::uint32_t> p = pattern(kPatternW, kPatternH);
    if (x >= kPatternX && x < kPatternX + kPatternW && y >= kPatternY && y < kPatternY + kPatternH)
      return p[(y - kPatternY) * kPatternW + (x - kPatternX)];
    if (x >= kGreenX && x < kGreenX + kGreenW && y >= kGreenY && y < kGreenY + kGreenH) return kGreen;
    return kRed;
  }
  ScreenPainter painter;
};

// Every pixel of `frame`, taken from `region` of the screen, against KnownScreen.
void expect_known_screen(const RgbaFrame& frame, const ScreenRegion& region) {
  ASSERT_EQ(frame.width, region.width);
  ASSERT_EQ(frame.height, region.height);
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      const std::uint32_t want = KnownScreen::expected(region.x + x, region.y + y);
      if (rgb_at(frame, x, y) != want || frame.at(x, y)[3] != 255) {
        if (++wrong <= 5) ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << rgb_at(frame, x, y) << ", not " << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

class X11Grab : public ::testing::TestWithParam<bool> {};

TEST_P(X11Grab, WholeScreenAndRegionShowTheKnownColours) {
  START_XVFB(server);
  KnownScreen screen(server.display());
  ASSERT_TRUE(screen.painter.connected());
  const bool shm = GetParam();
  const ScreenRegion whole{0, 0, 640, 480};
  // The region takes in the root, the green window's corner and part of the pattern.
  const ScreenRegion part{90, 70, 250, 150};
  for (const auto& region : {whole, part}) {
    SCOPED_TRACE(source::format_region(region));
    auto capture = open_capture(GrabOptions{server.display(), region, shm, false});
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->uses_shm(), shm);
    EXPECT_EQ(capture->frame_size().width, region.width);
    EXPECT_EQ(capture->frame_size().height, region.height);
    RgbaFrame frame;
    for (int i = 0; i < 2; ++i) {  // the second grab reuses the frame and the segment
      const auto status = capture->grab(frame);
      ASSERT_TRUE(status.has_value()) << status.error();
      expect_known_screen(frame, region);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SharedMemoryAndSocket, X11Grab, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Shm" : "GetImage"; });

TEST(X11GrabPaths, SharedMemoryAndSocketGiveIdenticalFramesCursorIncluded) {
  START_XVFB(server);
  KnownScreen screen(server.display());
  screen.painter.set_block_cursor(5, 4, kBlue);
  ASSERT_TRUE(testing::xdotool(server.display(), {"mousemove", "310", "210"}));
  const ScreenRegion region{200, 150, 300, 200};
  auto with_shm = open_capture(GrabOptions{server.display(), region, true, true});
  auto without = open_capture(GrabOptions{server.display(), region, false, true});
  ASSERT_TRUE(with_shm && without);
  ASSERT_TRUE(with_shm->uses_shm());
  ASSERT_FALSE(without->uses_shm());
  RgbaFrame a, b;
  ASSERT_TRUE(with_shm->grab(a).has_value());
  ASSERT_TRUE(without->grab(b).has_value());
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_TRUE(a.pixels == b.pixels);
  EXPECT_EQ(rgb_at(a, 110, 60), kBlue);  // the cursor is in both
}

TEST(X11GrabPaths, ServerWithoutShmFallsBackToGetImage) {
  START_XVFB(server, "640x480x24", {"-extension", "MIT-SHM"});
  KnownScreen screen(server.display());
  auto capture = open_capture(GrabOptions{server.display(), std::nullopt, true, false});
  ASSERT_TRUE(capture);
  EXPECT_FALSE(capture->uses_shm());
  RgbaFrame frame;
  ASSERT_TRUE(capture->grab(frame).has_value());
  expect_known_screen(frame, ScreenRegion{0, 0, 640, 480});
}

// --- The pointer ------------------------------------------------------------------------

struct Centroid {
  std::size_t count = 0;
  double x = 0, y = 0;
  std::uint32_t min_x = UINT32_MAX, max_x = 0, min_y = UINT32_MAX, max_y = 0;
};

// Where the frame differs from a flat `background`.
Centroid changed_pixels(const RgbaFrame& frame, std::uint32_t background) {
  Centroid c;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      if (rgb_at(frame, x, y) == background) continue;
      ++c.count;
      c.x += x;
      c.y += y;
      c.min_x = std::min(c.min_x, x), c.max_x = std::max(c.max_x, x);
      c.min_y = std::min(c.min_y, y), c.max_y = std::max(c.max_y, y);
    }
  }
  if (c.count) c.x /= c.count, c.y /= c.count;
  return c;
}

TEST(X11Cursor, RealCursorIsDrawnWithItsHotspotAtThePointer) {
  START_XVFB(server);
  ScreenPainter painter(server.display());
  painter.fill_root(kRed);
  // The block sits far from the cursor image's top-left corner: drawing it at the image origin
  // instead of the hotspot puts it 12 and 10 pixels off.
  painter.set_block_cursor(12, 10, kBlue);
  struct Case {
    const char* name;
    int pointer_x, pointer_y;
    std::optional<ScreenRegion> region;
    std::size_t pixels;           // how many cursor pixels the frame shows
    double centre_x, centre_y;    // where their centre is, in frame pixels
  } cases[] = {
      {"whole screen", 200, 150, std::nullopt, 9, 200, 150},
      {"inside a region", 200, 150, ScreenRegion{100, 100, 200, 100}, 9, 100, 50},
      {"clipped at the region's corner", 100, 100, ScreenRegion{100, 100, 200, 100}, 4, 0.5, 0.5},
      {"just outside the region", 98, 98, ScreenRegion{100, 100, 200, 100}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::xdotool(server.display(), {"mousemove", std::to_string(c.pointer_x), std::to_string(c.pointer_y)}));
    auto plain = open_capture(GrabOptions{server.display(), c.region, true, false});
    auto with_cursor = open_capture(GrabOptions{server.display(), c.region, true, true});
    ASSERT_TRUE(plain && with_cursor);
    ASSERT_TRUE(with_cursor->draws_cursor());
    RgbaFrame without_frame, frame;
    ASSERT_TRUE(plain->grab(without_frame).has_value());
    ASSERT_TRUE(with_cursor->grab(frame).has_value());
    // The server leaves the pointer out; what differs is what we drew.
    EXPECT_EQ(changed_pixels(without_frame, kRed).count, 0u);
    const Centroid drawn = changed_pixels(frame, kRed);
    ASSERT_EQ(drawn.count, c.pixels);
    if (c.pixels == 0) continue;
    EXPECT_NEAR(drawn.x, c.centre_x, 2.0);
    EXPECT_NEAR(drawn.y, c.centre_y, 2.0);
    EXPECT_LE(drawn.max_x - drawn.min_x, 2u);
    EXPECT_LE(drawn.max_y - drawn.min_y, 2u);
    EXPECT_EQ(rgb_at(frame, drawn.min_x, drawn.min_y), kBlue);
  }
}

// --- Clicks -------------------------------------------------------------------------------

TEST(X11Clicks, PressesAnywhereAreTimedAndPlacedInTheRegion) {
  START_XVFB(server);
  ScreenPainter painter(server.display());
  painter.fill_root(kRed);
  // Another client's window, which must still get its own click.
  painter.map_window(400, 250, 80, 60, kGreen);
  const ScreenRegion region{100, 50, 400, 300};
  auto opened = X11ClickSource::open(server.display(), region);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto& clicks = *opened.value();
  const auto start = MonotonicClock::now();
  ASSERT_TRUE(clicks.start(start).has_value());

  struct Click {
    int x, y, button;
    bool counted;
  } script[] = {
      {150, 100, 1, true},   // on the root
      {300, 200, 2, true},
      {420, 270, 3, true},   // on the other client's window
      {50, 20, 1, false},    // left of and above the region
      {500, 200, 1, false},  // one pixel right of the region
      {499, 349, 1, true},   // its last pixel
      {200, 150, 4, false},  // a wheel step
  };
  // When each xdotool run began and ended, in ms from the start.
  struct Made {
    std::uint64_t launched_ms, exited_ms;
  };
  std::vector<Made> made;
  for (const auto& c : script) {
    const auto before = MonotonicClock::now();
    ASSERT_TRUE(testing::xdotool(server.display(), {"mousemove", std::to_string(c.x), std::to_string(c.y), "click",
                                                    std::to_string(c.button)}));
    made.push_back({source::elapsed_ms(before, start), source::elapsed_ms(MonotonicClock::now(), start)});
    if (c.x == 420) {
      EXPECT_EQ(painter.wait_for_button_press(2000), 3) << "the window did not get its click";
    }
  }
  std::vector<source::ButtonPress> presses;
  const auto deadline = MonotonicClock::now() + 3s;
  while (presses.size() < 4 && MonotonicClock::now() < deadline) {
    auto more = clicks.take_presses();
    presses.insert(presses.end(), more.begin(), more.end());
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);  // nothing else may arrive
  auto late = clicks.take_presses();
  presses.insert(presses.end(), late.begin(), late.end());
  clicks.stop();
  EXPECT_FALSE(clicks.failure());

  std::size_t next = 0;
  for (std::size_t i = 0; i < std::size(script); ++i) {
    const auto& c = script[i];
    if (!c.counted) continue;
    ASSERT_LT(next, presses.size()) << "no press for click " << i;
    const auto& p = presses[next++];
    SCOPED_TRACE("click " + std::to_string(i));
    EXPECT_EQ(static_cast<int>(p.button), c.button);
    EXPECT_NEAR(p.point.x, c.x - region.x, 2.0);
    EXPECT_NEAR(p.point.y, c.y - region.y, 2.0);
    EXPECT_GE(p.point.timestamp_ms + 100, made[i].launched_ms);
    EXPECT_LE(p.point.timestamp_ms, made[i].exited_ms + 100);
  }
  EXPECT_EQ(presses.size(), next) << "presses outside the region or of other buttons were reported";
}

TEST(X11Clicks, StopEndsListeningAndLaterPressesAreNotSeen) {
  START_XVFB(server);
  auto opened = X11ClickSource::open(server.display(), std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto& clicks = *opened.value();
  ASSERT_TRUE(clicks.start(MonotonicClock::now()).has_value());
  EXPECT_FALSE(clicks.start(MonotonicClock::now()).has_value());  // already running
  ASSERT_TRUE(testing::xdotool(server.display(), {"mousemove", "10", "20", "click", "1"}));
  std::vector<source::ButtonPress> presses;
  for (int i = 0; i < 300 && presses.empty(); ++i) {
    presses = clicks.take_presses();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].point.x, 10.0f);
  EXPECT_EQ(presses[0].point.y, 20.0f);
  clicks.stop();
  ASSERT_TRUE(testing::xdotool(server.display(), {"click", "1"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(clicks.take_presses().empty());
}

// --- The live frame source ----------------------------------------------------------------

TEST(X11LiveSource, TwoSecondsAtTenFramesPerSecond) {
  START_XVFB(server);
  auto capture = open_capture(GrabOptions{server.display(), ScreenRegion{0, 0, 320, 240}, true, true});
  ASSERT_TRUE(capture);
  auto source = source::LiveFrameSource::create(*capture, 10, 2000ms, MonotonicClock::now());
  ASSERT_TRUE(source.has_value()) << source.error();
  auto& live = *source.value();
  EXPECT_EQ(live.frame_rate(), 10u);
  EXPECT_EQ(live.frame_size().width, 320u);
  RgbaFrame frame;
  std::vector<std::uint64_t> times;
  for (;;) {
    const auto read = live.read_next(frame);
    ASSERT_FALSE(read.failed()) << read.error();
    if (read.at_end()) break;
    times.push_back(read.timestamp_ms());
    ASSERT_LT(times.size(), 30u);
  }
  // Every one of the 20 slots is either grabbed or counted as dropped; how many are dropped
  // depends on how busy the machine is, so only the schedule's shape is checked.
  EXPECT_EQ(times.size() + live.dropped_frames(), 20u);
  ASSERT_GE(times.size(), 1u);
  EXPECT_EQ(live.delivered_frames(), times.size());
  // The first grab is the first slot's; frame i takes slot i or a later one and is grabbed at its
  // slot's time or after it (late when the machine is busy), never before; times only grow.
  EXPECT_LT(times.front(), 2000u);
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_GE(times[i], 100u * i) << "frame " << i << " at " << times[i] << " ms";
    if (i > 0) {
      EXPECT_GT(times[i], times[i - 1]) << "frame " << i << " at " << times[i] << " ms";
    }
  }
}

// A server that stops answering (SIGSTOP) holds a grab only until the source is stopped; one
// that ends fails the grab with words that say so, not the words of a refused connection.
TEST(X11LiveSource, AStopEndsAGrabTheServerDoesNotAnswer) {
  START_XVFB(server);
  for (const bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "shm" : "GetImage");
    auto capture = open_capture(GrabOptions{server.display(), ScreenRegion{0, 0, 320, 240}, shm, true});
    ASSERT_TRUE(capture);
    auto source = source::LiveFrameSource::create(*capture, 30, std::nullopt, MonotonicClock::now());
    ASSERT_TRUE(source.has_value()) << source.error();
    auto& live = *source.value();
    RgbaFrame frame;
    ASSERT_TRUE(live.read_next(frame).has_frame());
    struct Resume {
      int pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server.pid()};
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    std::thread stopper([&live] {
      std::this_thread::sleep_for(300ms);
      live.stop();
    });
    const auto read = live.read_next(frame);
    stopper.join();
    EXPECT_TRUE(read.at_end()) << (read.failed() ? read.error() : "a frame");
    // The capture itself stays interrupted.
    const auto again = capture->grab(frame);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().find("interrupted"), std::string::npos) << again.error();
  }
}

TEST(X11LiveSource, AServerThatEndsFailsTheGrabAndSaysSo) {
  START_XVFB(server);
  auto capture = open_capture(GrabOptions{server.display(), ScreenRegion{0, 0, 320, 240}, true, true});
  ASSERT_TRUE(capture);
  RgbaFrame frame;
  ASSERT_TRUE(capture->grab(frame).has_value());
  server.stop();
  const auto grabbed = capture->grab(frame);
  ASSERT_FALSE(grabbed.has_value());
  EXPECT_EQ(grabbed.error(), "Lost the connection to X display " + server.display() +
                                 ": the X server closed the connection (it may have ended)");
}

}  // namespace
}  // namespace velmora::platform::x11

#endif  // VELMORA_HAVE_X11
