// `velmora record` against a private Xvfb: the real clicks and the cursor's track, the
// output's frames and timing, Ctrl-C ending the capture and a second one abandoning the render,
// re-rendering a kept capture, and the errors.
#ifdef VELMORA_HAVE_X11
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/image.hpp"
#include "media/video_file_source.hpp"
#include "overlay/cursor_files.hpp"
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

  // The capture: 3 s at 30 fps, grabbed without the pointer, which has a track of its own.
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
  EXPECT_EQ(rgb_at(raw.last, 550, 350), kTeal);
  EXPECT_EQ(rgb_at(raw.last, 250, 150), kOrange);  // the window at (300,200) on the screen

  // The render: a video at 30 fps for as long as the capture lasted.
  const Decoded out = decode(dir.file("out.mp4"));
  EXPECT_GE(out.times.size(), 88u);
  EXPECT_LE(out.times.size(), 91u);
  for (std::size_t i = 0; i < out.times.size(); ++i)
    EXPECT_EQ(out.times[i], source::frame_time_ms(i, 30)) << i;
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out.mp4", "raw"}));
  EXPECT_EQ(names_in(dir.file("raw")),
            (std::set<std::string>{"capture.mkv", "clicks.json", "cursor.json", "cursor-0.png"}));
  // The track: the painter's cursor once, and the pointer left at (650,450) on the screen.
  const auto track = overlay::read_cursor_track(dir.file("raw/cursor.json"));
  ASSERT_TRUE(track.has_value()) << track.error();
  ASSERT_EQ(track.value().shapes.size(), 1u);
  EXPECT_EQ(track.value().shapes[0].hot_x, 8u);
  EXPECT_EQ(track.value().shapes[0].hot_y, 8u);
  const std::uint8_t* hot = track.value().shapes[0].image.at(8, 8);
  EXPECT_EQ((std::vector<int>{hot[0], hot[1], hot[2], hot[3]}), (std::vector<int>{255, 0, 255, 255}));
  ASSERT_FALSE(track.value().samples.empty());
  EXPECT_EQ(track.value().samples.back().x, 550.0f);
  EXPECT_EQ(track.value().samples.back().y, 350.0f);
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

  // The record's output has the capture's rate (30 fps), render's GIF default is 15.
  const auto again = run_velmora({"render", "raw/capture.mkv", "--clicks", "raw/clicks.json", "--cursor-track",
                                  "raw/cursor.json", "-t", "TokyoDark", "--aspect", "1:1", "--fps", "30", "-o",
                                  "again.gif"},
                                 in(dir));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(read_file(dir.file("again.gif")) == read_file(dir.file("out.gif")));
  // The clicks do make a difference, so the comparison above is not of two plain framings.
  const auto without = run_velmora(
      {"render", "raw/capture.mkv", "-t", "TokyoDark", "--aspect", "1:1", "--fps", "30", "-o", "plain.gif"}, in(dir));
  ASSERT_EQ(without.exit_code, 0) << without.err;
  EXPECT_FALSE(read_file(dir.file("plain.gif")) == read_file(dir.file("out.gif")));
}

TEST(RecordCommand, TimelineEditsApplyToTheCaptureAsRenderAppliesThem) {
  START_XVFB(server, "640x480x24");
  const auto painter = paint(server.display());
  TempDir dir;
  const std::vector<std::string> edits{"--cut", "0.5..1", "--speed", "1.5..=2", "--click-offset", "-50"};
  std::vector<std::string> args{"record", "--display", server.display(), "--seconds", "2", "-o", "out.gif",
                                "--keep-raw", "raw"};
  args.insert(args.end(), edits.begin(), edits.end());
  ChildProcess child(args, dir.path());
  ASSERT_TRUE(wait_for_start(child));
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(xdotool(server.display(), {"mousemove", "400", "300", "click", "1"}));
  const auto done = child.wait_for_exit(60s);
  ASSERT_TRUE(done);
  ASSERT_EQ(*done, 0);
  ASSERT_NE(read_file(dir.file("raw/clicks.json")), "[]\n");

  std::vector<std::string> again{"render", "raw/capture.mkv", "--clicks", "raw/clicks.json", "--cursor-track",
                                 "raw/cursor.json", "--fps", "30", "-o", "again.gif"};
  again.insert(again.end(), edits.begin(), edits.end());
  const auto rendered = run_velmora(again, in(dir));
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
  EXPECT_TRUE(read_file(dir.file("again.gif")) == read_file(dir.file("out.gif")));
  // About 2 s less 0.5 s cut and a quarter second gained at 2x: some 1.25 s at 30 fps.
  const std::string& line = rendered.out;
  const auto open = line.find(" (");
  ASSERT_NE(open, std::string::npos) << line;
  const int frames = std::stoi(line.substr(open + 2));
  EXPECT_GE(frames, 33) << line;
  EXPECT_LE(frames, 42) << line;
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

// With a timeline edit the capture is rendered only after it ends; a second Ctrl-C then
// abandons that render. (Rendering while recording, a second stop keeps the output rendered so
// far and the lossless rest: studio/record_live_test.cpp.)
TEST(RecordCommand, SecondCtrlCAbandonsTheRenderAfterTheCaptureAndLeavesNothing) {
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
    std::vector<std::string> args = {"record", "--display", server.display(), "--seconds",   "20",
                                     "-o",     "out/film.webm",  "--idle-limit",   "60"};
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
      EXPECT_EQ(names_in(dir.file("raw")),
                (std::set<std::string>{"capture.mkv", "clicks.json", "cursor.json", "cursor-0.png"}));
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
      // An unknown theme is named before anything else happens; the render would fall back.
      {{"--seconds", "1", "--display", ":1999", "-t", "Nope"}, {}, 1, "Warning: unknown theme \"Nope\", using EmeraldGold"},
      // A still picture is no output for a recording: refused before the capture.
      {{"--seconds", "1", "--display", server.display(), "-o", "shot.png"},
       {},
       1,
       "for shot.png: a recording is a video (use .gif, .mp4, .webm or a folder for PNG frames)"},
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

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The kept capture renders like any recording, with the clicks the message names.
void expect_renders(const TempDir& dir, const std::string& capture, const std::string& clicks,
                    const std::string& cursor = {}) {
  std::vector<std::string> args = {"render", capture, "-o", "again.mp4"};
  if (!clicks.empty()) args.insert(args.end(), {"--clicks", clicks});
  if (!cursor.empty()) args.insert(args.end(), {"--cursor-track", cursor});
  const auto again = run_velmora(args, in(dir));
  EXPECT_EQ(again.exit_code, 0) << capture << ": " << again.err;
  EXPECT_FALSE(decode(dir.file("again.mp4")).times.empty()) << capture;
}

TEST(RecordCommand, OutputFaultsAreFoundBeforeTheCapture) {
  START_XVFB(server, "640x480x24");
  struct Case {
    std::string output;
    std::string message;
    std::optional<std::uint64_t> file_size_limit;  // a disk too full for the capture's first bytes
  } cases[] = {
      {"lost/out.gif", "Failed to create output file lost/out.gif: nothing is reading from it", {}},
      {"lost/file/", "Failed to create output folder lost/file/: it exists and is not a folder", {}},
      {"lost/file/x.mp4", "Failed to create output file lost/file/x.mp4: Not a directory", {}},
      {"/nonexistent/x.gif", "Failed to create output file /nonexistent/x.gif: No such file or directory", {}},
      {"lost/gone/x.webm", "Failed to create output file lost/gone/x.webm: No such file or directory", {}},
      {"lost/file.gif/", "Failed to create output folder lost/file.gif/: it exists and is not a folder", {}},
      {"lost/x.mp4", "Cannot record into lost/x.mp4: the capture file beside it cannot be created: File too large",
       64},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directory(dir.file("lost"));
    ASSERT_EQ(::mkfifo(dir.file("lost/out.gif").c_str(), 0600), 0);
    { std::ofstream(dir.file("lost/file")) << "x"; }
    { std::ofstream(dir.file("lost/file.gif")) << "x"; }
    RunOptions options = in(dir);
    options.file_size_limit = c.file_size_limit;
    const auto r = run_velmora({"record", "--display", server.display(), "--seconds", "2", "-o", c.output}, options);
    EXPECT_EQ(r.exit_code, 1) << c.output << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.output << "\n" << r.err;
    // Refused before anything was grabbed, and in the user's words, not the capture's.
    EXPECT_FALSE(contains(r.out, "[+] Recording")) << c.output << "\n" << r.out;
    EXPECT_FALSE(contains(r.err, ".velmora-record")) << c.output << "\n" << r.err;
    EXPECT_EQ(names_in(dir.file("lost")), (std::set<std::string>{"file", "file.gif", "out.gif"})) << c.output;
  }
}

TEST(RecordCommand, AFailedRenderKeepsTheCaptureAndSaysHowToRenderIt) {
  START_XVFB(server, "640x480x24");
  const auto painter = paint(server.display());
  struct Case {
    std::string name;
    std::string output;
    bool fifo;        // the output is a FIFO whose reader goes once the capture has begun
    bool keep_raw;
    std::string gone;  // a folder removed once the capture has begun
    std::string message;
    std::string capture, clicks, cursor;  // where the capture is kept
    std::set<std::string> left;   // what the working folder holds at the end
    std::vector<std::string> edits{};  // timeline options, which the command it tells keeps
    std::string edits_text{};
  } cases[] = {
      {"reader gone", "out.gif", true, false, "", "Failed to create output file out.gif: nothing is reading from it",
       "out.capture.mkv", "out.clicks.json", "out.cursor.json",
       {"out.gif", "out.capture.mkv", "out.clicks.json", "out.cursor.json", "out.cursor-0.png", "err.txt"}},
      {"reader gone, kept raw", "out.gif", true, true, "", "nothing is reading from it", "raw/capture.mkv",
       "raw/clicks.json", "raw/cursor.json", {"out.gif", "raw", "err.txt"}},
      // The capture was in that folder too: it goes to the working folder.
      {"folder removed", "gone/film.mp4", false, false, "gone", "Failed to create output file gone/film.mp4",
       "film.capture.mkv", "film.clicks.json", "film.cursor.json",
       {"film.capture.mkv", "film.clicks.json", "film.cursor.json", "film.cursor-0.png", "err.txt"},
       {"--trim", "-1.5..", "--click-offset", "20"}, " --trim=-1.5.. --click-offset=20"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    int reader = -1;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(dir.file(c.output).c_str(), 0600), 0);
      // Not inherited by the child: only the test reads.
      reader = ::open(dir.file(c.output).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    }
    if (!c.gone.empty()) fs::create_directory(dir.file(c.gone));
    std::vector<std::string> args = {"record", "--display", server.display(), "--seconds", "2", "-o", c.output};
    if (c.keep_raw) args.insert(args.end(), {"--keep-raw", "raw"});
    args.insert(args.end(), c.edits.begin(), c.edits.end());
    ChildProcess child(args, dir.path(), false, dir.file("err.txt"));
    ASSERT_TRUE(wait_for_start(child)) << c.name;
    if (reader >= 0) ::close(reader);
    if (!c.gone.empty()) fs::remove_all(dir.file(c.gone));
    const auto done = child.wait_for_exit(60s);
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(*done, 1) << c.name;
    const std::string err = read_file(dir.file("err.txt"));
    EXPECT_TRUE(contains(err, c.message)) << c.name << "\n" << err;
    EXPECT_TRUE(contains(err, "The capture is kept in " + c.capture + " (its clicks in " + c.clicks + ")"))
        << c.name << "\n" << err;
    EXPECT_TRUE(contains(err, "(its pointer in " + c.cursor + ")")) << c.name << "\n" << err;
    EXPECT_TRUE(contains(err, "`velmora render " + c.capture + " --cursor-track " + c.cursor + " --clicks " + c.clicks +
                                  c.edits_text + " -o " + c.output + "`"))
        << c.name << "\n" << err;
    EXPECT_EQ(names_in(dir.path()), c.left) << c.name;
    if (c.keep_raw) {
      EXPECT_EQ(names_in(dir.file("raw")),
                (std::set<std::string>{"capture.mkv", "clicks.json", "cursor.json", "cursor-0.png"}));
    }
    EXPECT_EQ(read_file(dir.file(c.clicks)), "[]\n") << c.name;
    // The whole capture is in it (how many frames a starved machine grabs varies, the span not).
    const Decoded kept = decode(dir.file(c.capture));
    ASSERT_FALSE(kept.times.empty()) << c.name;
    EXPECT_GE(kept.times.back(), 1000u) << c.name;
    expect_renders(dir, c.capture, c.clicks, c.cursor);
  }
}

TEST(RecordCommand, ADiskFillingDuringTheCaptureKeepsWhatReachedIt) {
  START_XVFB(server, "640x480x24");
  // Noise costs its full size in every key frame (one each five frames), so at one frame a
  // second the file passes the limit with the second key frame, some five seconds in.
  const auto painter = paint(server.display());
  std::vector<std::uint32_t> noise(200 * 200);
  std::mt19937 random(17);
  for (auto& p : noise) p = random() & 0xffffff;
  painter->map_image(0, 0, 200, 200, noise);
  // Rendering while recording, the output may fill the disk first (the frames from there go to
  // the lossless file until that fills too) or the --keep-raw file does (the capture ends there
  // and the output fills finishing): either way the capture is kept. A timeline edit renders
  // after the capture.
  struct Case {
    bool keep_raw;
    bool live;
    std::string capture, clicks, cursor;
  } cases[] = {{false, true, "out.capture.mkv", "out.clicks.json", "out.cursor.json"},
               {true, true, "raw/capture.mkv", "raw/clicks.json", "raw/cursor.json"},
               {false, false, "out.capture.mkv", "out.clicks.json", "out.cursor.json"},
               {true, false, "raw/capture.mkv", "raw/clicks.json", "raw/cursor.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("keep_raw ") + (c.keep_raw ? "yes" : "no") + (c.live ? ", live" : ", after"));
    TempDir dir;
    std::vector<std::string> args = {"record", "--display", server.display(), "--region", "200x200+0+0", "--fps",
                                     "1",      "--seconds", "20",             "-o",       "out.mp4"};
    if (c.keep_raw) args.insert(args.end(), {"--keep-raw", "raw"});
    // A pointer track drawn over the frames is planned from all of it: only an undrawn one
    // lets the render run while recording.
    args.insert(args.end(), {"--cursor", "none"});
    if (!c.live) args.insert(args.end(), {"--idle-limit", "60"});
    RunOptions options = in(dir);
    options.file_size_limit = 200 * 1024;
    const auto r = run_velmora(args, options);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Failed to write the capture: cannot encode frame ")) << r.err;
    EXPECT_TRUE(contains(r.err, "File too large")) << r.err;
    EXPECT_TRUE(contains(r.err, "The capture is kept in " + c.capture)) << r.err;
    EXPECT_TRUE(contains(r.err, "`velmora render " + c.capture + " --cursor-track " + c.cursor + " --clicks " +
                                    c.clicks + (c.live ? " -o out.mp4`" : " --idle-limit=")))
        << r.err;
    EXPECT_TRUE(contains(r.err, " -o out.mp4`")) << r.err;
    EXPECT_FALSE(contains(r.err, ".velmora-record")) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("out.mp4")));
    // The frames before the second key frame, cut where the disk stopped taking them.
    const Decoded kept = decode(dir.file(c.capture));
    EXPECT_GE(kept.times.size(), 1u);
    EXPECT_LT(kept.times.size(), 10u);
    expect_renders(dir, c.capture, c.clicks, c.cursor);
  }
}

TEST(RecordCommand, TheXServerEndingEndsTheCaptureAndItIsRendered) {
  START_XVFB(server, "640x480x24");
  const auto painter = paint(server.display());
  TempDir dir;
  ChildProcess child({"record", "--display", server.display(), "--seconds", "60", "-o", "out.mp4", "--keep-raw", "raw"},
                     dir.path(), false, dir.file("err.txt"));
  ASSERT_TRUE(wait_for_start(child));
  std::this_thread::sleep_for(1s);
  server.stop();
  ASSERT_TRUE(wait_for_line(child, "SUCCESS! Studio render exported to: out.mp4 ("));
  const auto done = child.wait_for_exit(30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 0);
  const std::string err = read_file(dir.file("err.txt"));
  EXPECT_TRUE(contains(err, "Warning: Lost the connection to X display " + server.display() +
                                ": the X server closed the connection"))
      << err;
  EXPECT_FALSE(contains(err, "accepted")) << err;
  EXPECT_FALSE(decode(dir.file("out.mp4")).times.empty());
  EXPECT_EQ(names_in(dir.file("raw")),
            (std::set<std::string>{"capture.mkv", "clicks.json", "cursor.json", "cursor-0.png"}));
  EXPECT_FALSE(decode(dir.file("raw/capture.mkv")).times.empty());
}

TEST(RecordCommand, AStoppedXServerDoesNotHoldOffASignal) {
  START_XVFB(server, "640x480x24");
  const auto painter = paint(server.display());
  for (const int signal : {SIGINT, SIGTERM}) {
    TempDir dir;
    ChildProcess child({"record", "--display", server.display(), "--seconds", "60", "-o", "out.mp4"}, dir.path());
    ASSERT_TRUE(wait_for_start(child));
    std::this_thread::sleep_for(500ms);
    // Resumed however the case ends, for the next one and for the server's own ending.
    struct Resume {
      int pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server.pid()};
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(300ms);  // a grab is waiting for the server now
    ASSERT_EQ(::kill(child.pid(), signal), 0);
    // The capture ends on the first signal and the render, which needs no X server, follows.
    ASSERT_TRUE(wait_for_line(child, "SUCCESS! Studio render exported to: out.mp4 (")) << signal;
    const auto done = child.wait_for_exit(30s);
    ASSERT_TRUE(done) << signal;
    EXPECT_EQ(*done, 0) << signal;
    EXPECT_FALSE(decode(dir.file("out.mp4")).times.empty());
  }
}

TEST(RecordCommand, TheOutputFollowsTheCaptureRate) {
  START_XVFB(server, "640x480x24");
  const auto painter = paint(server.display());
  struct Case {
    std::vector<std::string> rates;
    std::uint32_t output_fps;
  } cases[] = {{{"--fps", "10"}, 10}, {{"--fps", "20", "--output-fps", "5"}, 5}, {{"--output-fps", "12"}, 12}};
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"record", "--display", server.display(), "--seconds", "2", "-o", "out.mp4"};
    args.insert(args.end(), c.rates.begin(), c.rates.end());
    const auto r = run_velmora(args, in(dir));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Decoded out = decode(dir.file("out.mp4"));
    ASSERT_GE(out.times.size(), 2u);
    for (std::size_t i = 0; i < out.times.size(); ++i)
      ASSERT_EQ(out.times[i], source::frame_time_ms(i, c.output_fps)) << c.output_fps << " fps, frame " << i;
    // At most two seconds, at the output's rate.
    EXPECT_LE(out.times.size(), 2 * c.output_fps + 1);
  }
  const auto help = run_velmora({"record", "--help"});
  EXPECT_TRUE(contains(help.out, "the output has the same rate unless --output-fps")) << help.out;
}

}  // namespace
}  // namespace velmora::testing
#endif  // VELMORA_HAVE_X11
