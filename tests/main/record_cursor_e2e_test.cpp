// `velmora record` keeps the pointer as a track of its own: under a private Xvfb, xdotool moves
// the pointer along a known path and into an xterm and onto a button; the kept track has the
// path's positions at its times, and a new shape in each window, each shape kept once.
#ifdef VELMORA_HAVE_X11
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "overlay/cursor_files.hpp"
#include "platform/xvfb_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"


namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::XClient;

// What a short command prints.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The id of the mapped window named `name`, waited for (bounded).
std::string window_named(const std::string& display, const std::string& name) {
  for (const auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    const std::string ids =
        output_of("DISPLAY=" + display + " xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null");
    if (const auto end = ids.find('\n'); end != std::string::npos && end > 0) return ids.substr(0, end);
  }
  return {};
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

// Every window of the tree under `id` with its size and place on the screen, in xwininfo's order.
std::vector<Rect> window_tree(const std::string& display, const std::string& id) {
  const std::string text = output_of("DISPLAY=" + display + " xwininfo -tree -id " + id);
  std::vector<Rect> rects;
  const std::regex line(R"((\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    rects.push_back({std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[1]), std::stoi((*it)[2])});
  return rects;
}

std::int64_t ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

TEST(RecordCursor, TheTrackFollowsThePointerAndItsShapes) {
  if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed";
  XvfbServer server{"640x480x24"};
  ASSERT_TRUE(server.running()) << server.failure();
  ScreenPainter painter(server.display());
  ASSERT_TRUE(painter.connected());
  painter.fill_root(0x208080);
  painter.set_block_cursor(8, 8, 0xff00ff);
  // An xterm at the top right; a message box with one button, whose cursor is the hand.
  XClient term(server.display(), {"xterm", "-T", "cursor-term", "-geometry", "30x8+380+20"});
  XClient message(server.display(),
                  {"xmessage", "-name", "cursor-box", "-geometry", "+40+330", "-xrm", "*Command.cursor: hand2",
                   "-buttons", "ok", "press"});
  ASSERT_TRUE(term.started() && message.started());
  const std::string term_id = window_named(server.display(), "cursor-term");
  const std::string box_id = window_named(server.display(), "cursor-box");
  ASSERT_FALSE(term_id.empty()) << "no xterm window";
  ASSERT_FALSE(box_id.empty()) << "no xmessage window";
  const auto term_windows = window_tree(server.display(), term_id);
  const auto box_windows = window_tree(server.display(), box_id);
  ASSERT_FALSE(term_windows.empty());
  // The message box's last window is its button (the form lays the text out first).
  ASSERT_GE(box_windows.size(), 3u);
  const Rect term_rect = term_windows.front(), button = box_windows.back();
  ASSERT_LT(button.width, 100);

  ASSERT_TRUE(xdotool(server.display(), {"mousemove", "20", "20"}));
  TempDir dir;
  // Stopped with Ctrl-C once the pointer is back, however long the moves took on a busy machine.
  const auto launched = Clock::now();
  ChildProcess child({"record", "--display", server.display(), "--seconds", "120", "--fps", "30", "-o", "out.mp4",
                      "--keep-raw", "raw"},
                     dir.path());
  std::optional<Clock::time_point> started;
  for (int i = 0; i < 5 && !started; ++i) {
    const auto line = child.read_line(10s);
    ASSERT_TRUE(line) << "no start line";
    if (line->rfind("[+] Recording X display ", 0) == 0) started = Clock::now();
  }
  ASSERT_TRUE(started);

  // A path over the bare root window, each point held for a moment, then the two windows'
  // centres. The times are of this test's clock, from the launch.
  struct Move {
    int x, y;
    std::int64_t from_ms = 0, to_ms = 0;
  };
  std::vector<Move> path = {{60, 40}, {120, 90}, {200, 150}, {260, 110}, {300, 60}, {150, 220}, {90, 260}};
  const auto move = [&](Move& m) {
    const auto before = Clock::now();
    const bool moved = xdotool(server.display(), {"mousemove", std::to_string(m.x), std::to_string(m.y)});
    m.from_ms = ms_between(launched, before);
    m.to_ms = ms_between(launched, Clock::now());
    return moved;
  };
  std::this_thread::sleep_for(300ms);
  for (Move& m : path) {
    ASSERT_TRUE(move(m));
    std::this_thread::sleep_for(250ms);
  }
  std::vector<Move> windows = {{term_rect.centre_x(), term_rect.centre_y()}, {button.centre_x(), button.centre_y()}};
  for (Move& m : windows) {
    ASSERT_TRUE(move(m));
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(xdotool(server.display(), {"mousemove", "20", "20"}));
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  const auto done = child.wait_for_exit(60s);
  ASSERT_TRUE(done);
  ASSERT_EQ(*done, 0);

  const auto track = overlay::read_cursor_track(dir.file("raw/cursor.json"));
  ASSERT_TRUE(track.has_value()) << track.error();
  const auto& samples = track.value().samples;
  ASSERT_FALSE(samples.empty());
  // The whole track, for a failure's message.
  std::string kept = "the track (t_ms x,y shape):";
  for (const auto& s : samples)
    kept += " " + std::to_string(s.t_ms) + " " + std::to_string(static_cast<int>(s.x)) + "," +
            std::to_string(static_cast<int>(s.y)) + " " + std::to_string(s.shape) + ";";
  SCOPED_TRACE(kept);
  // Each point of the path, in order, within 2 px and stamped while the pointer was there: after
  // its move began and before the next one ended. How soon the program looks after a move is the
  // scheduler's business, but every stamp is on one clock, started between the launch and the
  // start line: one such start must fit every point (1 ms either way for the rounding).
  std::int64_t clock_from = 0, clock_to = ms_between(launched, *started);
  std::size_t from = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const Move& m = path[i];
    SCOPED_TRACE(std::to_string(m.x) + "," + std::to_string(m.y));
    std::size_t k = from;
    while (k < samples.size() && (std::abs(samples[k].x - m.x) > 2 || std::abs(samples[k].y - m.y) > 2)) ++k;
    ASSERT_LT(k, samples.size()) << "not in the track";
    const auto t = static_cast<std::int64_t>(samples[k].t_ms);
    const std::int64_t left_ms = i + 1 < path.size() ? path[i + 1].to_ms : windows.front().to_ms;
    clock_from = std::max(clock_from, m.from_ms - t - 1);
    clock_to = std::min(clock_to, left_ms - t + 1);
    EXPECT_LE(clock_from, clock_to) << "stamped at " << t << " ms, held from " << m.from_ms << " to " << left_ms
                                    << " ms after the launch";
    from = k + 1;
  }
  // The shape at the root, in the xterm and on the button: three of them, the root's kept once.
  const auto shape_at = [&](const Rect& r) -> std::optional<std::uint32_t> {
    for (std::size_t k = from; k < samples.size(); ++k)
      if (samples[k].x == r.centre_x() && samples[k].y == r.centre_y()) return samples[k].shape;
    return std::nullopt;
  };
  const std::uint32_t root_shape = samples.front().shape;
  const auto in_term = shape_at(term_rect), on_button = shape_at(button);
  ASSERT_TRUE(in_term && on_button);
  EXPECT_NE(*in_term, root_shape);
  EXPECT_NE(*on_button, root_shape);
  EXPECT_NE(*on_button, *in_term);
  EXPECT_EQ(samples.back().shape, root_shape);
  EXPECT_EQ(track.value().shapes.size(), 3u);
  // The root's is the painter's 16x16 block; the xterm's I-beam is taller than wide.
  EXPECT_EQ(track.value().shapes[root_shape].image.width, 16u);
  const auto& beam = track.value().shapes[*in_term];
  std::uint32_t left = beam.image.width, right = 0, top = beam.image.height, bottom = 0;
  for (std::uint32_t y = 0; y < beam.image.height; ++y)
    for (std::uint32_t x = 0; x < beam.image.width; ++x)
      if (beam.image.at(x, y)[3] > 0) left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
  EXPECT_GT(bottom - top, right - left + 4) << "an I-beam";
}

}  // namespace
}  // namespace velmora::testing
#endif  // VELMORA_HAVE_X11
