// `velmora record` against a private Xvfb: the real clicks and the cursor in the capture, the
// output's frames and timing, Ctrl-C ending the capture and a second one abandoning the render,
// re-rendering a kept capture, and the errors.
#ifdef VELMORA_HAVE_X11
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/image.hpp"
#include "media/video_file_source.hpp"
#include "platform/xvfb_server.hpp"
#include "studio/video_render.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint32_t kTeal = 0x208080, kOrange = 0xff8000, kMagenta = 0xff00ff;

#define START_XVFB(server, ...)                                          \
  if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed"; \
  XvfbServer server{__VA_ARGS__};                                        \
  ASSERT_TRUE(server.running()) << server.failure()

std::uint32_t rgb_at(const base::RgbaFrame& f, std::uint32_t x, std::uint32_t y) {
  const auto* p = f.at(x, y);
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

std::int64_t ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

struct Decoded {
  std::vector<std::uint64_t> times;
  base::RgbaFrame last;
};

Decoded decode(const std::string& path) {
  Decoded d;
  auto source = media::VideoFileSource::open(path);
  EXPECT_TRUE(source.has_value()) << path << ": " << source.error();
  if (!source.has_value()) return d;
  for (;;) {
    const auto read = source.value()->read_next(d.last);
    if (!read.has_frame()) {
      EXPECT_TRUE(read.at_end()) << read.error();
      break;
    }
    d.times.push_back(read.timestamp_ms());
  }
  return d;
}

// Waits for the line that says the grabbing has begun; the instant it was read.
std::optional<Clock::time_point> wait_for_start(ChildProcess& child) {
  for (int i = 0; i < 5; ++i) {
    const auto line = child.read_line(10s);
    if (!line) return std::nullopt;
    if (line->rfind("[+] Recording X display ", 0) == 0) return Clock::now();
  }
  return std::nullopt;
}

RunOptions in(const TempDir& dir) {
  RunOptions options;
  options.working_dir = dir.path();
  return options;
}

bool wait_for_line(ChildProcess& child, const std::string& prefix) {
  for (int i = 0; i < 5; ++i) {
    const auto line = child.read_line(20s);
    if (!line) return false;
    if (line->rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// A screen of known colours: a teal background, an orange window, a magenta 3x3 cursor. The
// window lasts as long as the painter.
std::unique_ptr<ScreenPainter> paint(const std::string& display) {
  auto painter = std::make_unique<ScreenPainter>(display);
  EXPECT_TRUE(painter->connected());
  painter->fill_root(kTeal);
  painter->map_window(300, 200, 200, 150, kOrange);
  painter->set_block_cursor(8, 8, kMagenta);
  return painter;
}

TEST(RecordCommand, RecordsTheClicksTheCursorAndTheTiming) {
  START_XVFB(server, "800x600x24");
  const auto painter = paint(server.display());
  ASSERT_TRUE(xdotool(server.display(), {"mousemove", "20", "20"}));
  TempDir dir;
  // A region away from the origin: clicks and cursor are in its pixels.
  ChildProcess child({"record", "--display", server.display(), "--region", "600x400+100+100", "--seconds",
                      "3", "--fps", "30", "-o", "out.mp4", "--keep-raw", "raw"},
                     dir.path());
  const auto started = wait_for_start(child);
  ASSERT_TRUE(started) << "no start line";

  struct Click {
    int x, y, button;
    bool inside;
  } script[] = {{150, 180, 1, true}, {400, 260, 3, true}, {50, 50, 1, false}, {650, 450, 2, true}};
  struct Made {
    std::int64_t from_ms, to_ms;
  };
  std::vector<Made> made;
  std::this_thread::sleep_for(400ms);
  for (const auto& c : script) {
    const auto before = Clock::now();
    ASSERT_TRUE(xdotool(server.display(), {"mousemove", std::to_string(c.x), std::to_string(c.y), "click",
                                           std::to_string(c.button)}));
    if (c.inside) made.push_back({ms_between(*started, before), ms_between(*started, Clock::now())});
    std::this_thread::sleep_for(300ms);
  }
  const auto done = child.wait_for_exit(60s);
  ASSERT_TRUE(done);
  ASSERT_EQ(*done, 0);

  const auto clicks = studio::read_clicks_file(dir.file("raw/clicks.json"));
  ASSERT_TRUE(clicks.has_value()) << clicks.error();
  ASSERT_EQ(clicks.value().size(), made.size());
  std::size_t k = 0;
  for (const auto& c : script) {
    if (!c.inside) continue;
    const auto& got = clicks.value()[k];
    EXPECT_NEAR(got.x, c.x - 100, 2.0) << "click " << k;
    EXPECT_NEAR(got.y, c.y - 100, 2.0) << "click " << k;
    EXPECT_GE(static_cast<std::int64_t>(got.timestamp_ms), made[k].from_ms - 100) << "click " << k;
    EXPECT_LE(static_cast<std::int64_t>(got.timestamp_ms), made[k].to_ms + 100) << "click " << k;
    ++k;
  }

  // The capture: 3 s at 30 fps, the cursor where the pointer was left (650,450 on the screen) over the orange window's surroundings.
  const Decoded raw = decode(dir.file("raw/capture.mkv"));
  // A starved machine drops slots (that is the documented behaviour, so how many frames arrive
  // depends on the machine), but the grabs stay on the 30 fps schedule: from 0, in order, never
  // more than 90, the last one in the last slot.
  ASSERT_GE(raw.times.size(), 2u);
  EXPECT_LE(raw.times.size(), 90u);
  EXPECT_EQ(raw.times.front(), 0u);
  EXPECT_GE(raw.times.back(), 2900u);
  EXPECT_LT(raw.times.back(), 3000u);
  for (std::size_t i = 1; i < raw.times.size(); ++i) EXPECT_GT(raw.times[i], raw.times[i - 1]) << i;
  ASSERT_EQ(raw.last.width, 600u);
  ASSERT_EQ(raw.last.height, 400u);
  EXPECT_EQ(rgb_at(raw.last, 550, 350), kMagenta);
  EXPECT_EQ(rgb_at(raw.last, 546, 346), kTeal);
  EXPECT_EQ(rgb_at(raw.last, 250, 150), kOrange);  // the window at (300,200) on the screen

  // The render: a video at 30 fps for as long as the capture lasted.
  const Decoded out = decode(dir.file("out.mp4"));
  EXPECT_GE(out.times.size(), 88u);
  EXPECT_LE(out.times.size(), 91u);
  for (std::size_t i = 0; i < out.times.size(); ++i)
    EXPECT_EQ(out.times[i], capture::frame_time_ms(i, 30)) << i;
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out.mp4", "raw"}));
  EXPECT_EQ(names_in(dir.file("raw")), (std::set<std::string>{"capture.mkv", "clicks.json"}));
}

TEST(RecordCommand, KeptCaptureRendersToTheSameBytes) {
  START_XVFB(server, "640x480x24");
  const auto painter = paint(server.display());
  TempDir dir;
  ChildProcess child({"record", "--display", server.display(), "--seconds", "2", "-t", "TokyoDark",
                      "--aspect", "1:1", "-o", "out.gif", "--keep-raw", "raw"},
                     dir.path());
  ASSERT_TRUE(wait_for_start(child));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(xdotool(server.display(), {"mousemove", "400", "300", "click", "1"}));
  const auto done = child.wait_for_exit(60s);
  ASSERT_TRUE(done);
  ASSERT_EQ(*done, 0);
  ASSERT_NE(read_file(dir.file("raw/clicks.json")), "[]\n");

  const auto again = run_velmora({"render", "raw/capture.mkv", "--clicks", "raw/clicks.json", "-t",
                                  "TokyoDark", "--aspect", "1:1", "-o", "again.gif"},
                                 in(dir));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(read_file(dir.file("again.gif")) == read_file(dir.file("out.gif")));
  // The clicks do make a difference, so the comparison above is not of two plain framings.
  const auto without = run_velmora(
      {"render", "raw/capture.mkv", "-t", "TokyoDark", "--aspect", "1:1", "-o", "plain.gif"}, in(dir));
  ASSERT_EQ(without.exit_code, 0) << without.err;
  EXPECT_FALSE(read_file(dir.file("plain.gif")) == read_file(dir.file("out.gif")));
}

TEST(RecordCommand, CtrlCEndsTheCaptureAndTheRenderFollows) {
  START_XVFB(server, "640x480x24");
  const auto painter = paint(server.display());
  TempDir dir;
  ChildProcess child({"record", "--display", server.display(), "--seconds", "60", "-o", "out.mp4"},
                     dir.path());
  ASSERT_TRUE(wait_for_start(child));
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
  ASSERT_TRUE(wait_for_line(child, "SUCCESS! Studio render exported to: out.mp4 ("));
  const auto done = child.wait_for_exit(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 0);
  const Decoded out = decode(dir.file("out.mp4"));
  EXPECT_GE(out.times.size(), 40u);  // about 1.5 s at 30 fps
  EXPECT_LE(out.times.size(), 60u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out.mp4"}));
}

TEST(RecordCommand, SecondCtrlCAbandonsTheRenderAndLeavesNothing) {
  START_XVFB(server, "1280x720x24");
  const auto painter = paint(server.display());
  struct Case {
    bool keep_raw;
    int second_signal;  // the one that abandons the render; a hang-up counts like Ctrl-C
  } cases[] = {{false, SIGINT}, {true, SIGINT}, {false, SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("keep_raw ") + (c.keep_raw ? "yes" : "no") + ", signal " + std::to_string(c.second_signal));
    TempDir dir;
    // VP9 at 720p is slow enough to be caught in the middle.
    std::vector<std::string> args = {"record", "--display", server.display(), "--seconds",
                                     "20",     "-o",        "out/film.webm"};
    fs::create_directory(dir.file("out"));
    if (c.keep_raw) args.insert(args.end(), {"--keep-raw", "raw"});
    ChildProcess child(args, dir.path());
    ASSERT_TRUE(wait_for_start(child));
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    ASSERT_TRUE(wait_for_line(child, "[+] Rendering the capture into out/film.webm"));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::kill(child.pid(), c.second_signal), 0);
    const auto done = child.wait_for_exit(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, 128 + c.second_signal);
    EXPECT_TRUE(names_in(dir.file("out")).empty()) << "keep_raw " << c.keep_raw;
    if (c.keep_raw) {
      EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out", "raw"}));
      EXPECT_EQ(names_in(dir.file("raw")), (std::set<std::string>{"capture.mkv", "clicks.json"}));
    } else {
      EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out"}));
    }
  }
}

// A frames folder output is replaced whole, so it must not be (or hold) the folder the capture
// is kept in; nor may the output lead to the kept capture. Refused before anything is recorded.
TEST(RecordCommand, TheOutputMayNotTakeTheKeptCaptureWithIt) {
  START_XVFB(server, "640x480x24");
  struct Case {
    std::string output, error;
  } cases[] = {
      {"raw/", "The output folder raw/ would be replaced whole, with the folder raw that --keep-raw keeps the capture "
               "in: choose another output or folder"},
      {"./", "The output folder ./ would be replaced whole, with the folder raw that --keep-raw keeps the capture "
             "in: choose another output or folder"},
      {"film.mp4", "The output film.mp4 is where --keep-raw keeps the capture's capture.mkv: choose another output or "
                   "folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    TempDir dir;
    // Kept by an earlier recording.
    fs::create_directory(dir.file("raw"));
    { std::ofstream(dir.file("raw/capture.mkv")) << "earlier capture"; }
    fs::create_symlink("raw/capture.mkv", dir.file("film.mp4"));
    const auto r = run_velmora({"record", "--display", server.display(), "--seconds", "1", "--keep-raw", "raw", "-o",
                                c.output},
                               in(dir));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "Error: \"" + c.error + "\"\n");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"film.mp4", "raw"}));
    EXPECT_EQ(read_file(dir.file("raw/capture.mkv")), "earlier capture");
  }
}

TEST(RecordCommand, Errors) {
  START_XVFB(server, "640x480x24");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string message;  // in standard error
  } cases[] = {
      {{"--seconds", "1", "--display", ":1999"}, {}, 1, "Error: \"Cannot open X display :1999: "},
      {{"--seconds", "1"},
       {{"WAYLAND_DISPLAY", "wayland-7"}},
       1,
       "Wayland session (WAYLAND_DISPLAY=wayland-7)"},
      {{"--seconds", "1", "--display", server.display(), "--region", "600x400+100+100"},
       {},
       1,
       "does not lie on the screen"},
      {{"--seconds", "1", "--display", server.display(), "-o", "out.avi"},
       {},
       1,
       "Unsupported output format"},
      {{"--region", "600x400"}, {}, 2, "Invalid region \"600x400\""},
      {{"--region", "0x10+0+0"}, {}, 2, "Invalid region"},
      {{"--seconds", "0"}, {}, 2, "invalid seconds '0'"},
      {{"--seconds", "-2"}, {}, 2, ""},
      {{"--seconds", "soon"}, {}, 2, "invalid seconds 'soon'"},
      {{"--seconds", "nan"}, {}, 2, "invalid seconds 'nan'"},
      {{"--fps", "0"}, {}, 2, ""},
      {{"--fps", "61"}, {}, 2, ""},
      {{"--aspect", "4:3"}, {}, 2, "invalid aspect '4:3'"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"record"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.working_dir = dir.path();
    options.env = c.env;
    options.unset_env.push_back("DISPLAY");
    if (c.env.count("WAYLAND_DISPLAY") == 0) options.unset_env.push_back("WAYLAND_DISPLAY");
    const auto r = run_velmora(args, options);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.exit_code, c.code) << label << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << label << "\n" << r.err;
    if (c.message.find("Wayland") != std::string::npos) {
      EXPECT_NE(r.err.find("velmora render"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(names_in(dir.path()).empty()) << label;
  }
}

}  // namespace
}  // namespace velmora::testing
#endif  // VELMORA_HAVE_X11
