// Key captions end to end: `velmora record --keys` under a private Xvfb while xdotool types into
// an xterm (the keys file in order with its modifiers, the caption in the frames at those
// times and gone after them, the kept files rendering the same frames again, a trim moving the
// caption), and a bad keys file refused with its name and the place of the fault.
#ifdef VELMORA_HAVE_KEYS
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/image.hpp"
#include "source/key_track.hpp"
#include "media/picture_file.hpp"
#include "overlay/keys_caption.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#ifdef VELMORA_HAVE_X11
#include "platform/xvfb_server.hpp"
#endif


namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

RunOptions in(const TempDir& dir) {
  RunOptions options;
  options.working_dir = dir.path();
  return options;
}

TEST(KeysCommand, ABadKeysFileIsRefusedWithItsNameAndWhere) {
  TempDir dir;
  std::ofstream(dir.file("syntax.json")) << "[\n  {\"t_ms\": 1, \"key\": \"a\"},\n  {\"t_ms\" 5}\n]";
  std::ofstream(dir.file("shape.json"))
      << "[{\"t_ms\": 1, \"key\": \"a\"}, {\"t_ms\": 2, \"key\": \"b\", \"mods\": [\"Meta\"]}]";
  const struct {
    const char* file;
    std::string error;
  } cases[] = {
      {"syntax.json", "Error: \"Invalid keys file syntax.json: "},
      {"shape.json",
       "Error: \"Invalid keys file shape.json: element 2: `mods` holds string \\\"Meta\\\", expected "
       "Ctrl, Alt, Shift or Super\"\n"},
      {"none.json", "Error: \"Invalid keys file none.json: No such file or directory\"\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_velmora({"render", "missing.mp4", "--keys", c.file, "-o", "out.mp4"}, in(dir));
    EXPECT_EQ(r.exit_code, 1) << c.file;
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("out.mp4")));
  }
  const auto r = run_velmora({"render", "missing.mp4", "--keys", "syntax.json", "-o", "out.mp4"}, in(dir));
  EXPECT_NE(r.err.find("at line 3 column"), std::string::npos) << r.err;
  // A still picture has no time to show keys in.
  std::ofstream(dir.file("keys.json")) << "[{\"t_ms\": 1, \"key\": \"a\"}]";
  ASSERT_EQ(run_velmora({"capture", "-o", "shot.png"}, in(dir)).exit_code, 0);
  const auto still = run_velmora({"render", "shot.png", "--keys", "keys.json", "-o", "framed.png"}, in(dir));
  EXPECT_EQ(still.exit_code, 1);
  EXPECT_EQ(still.err,
            "Error: \"A .png or .jpg output is a single picture and shows no keys: leave out --keys\"\n");
  EXPECT_FALSE(fs::exists(dir.file("framed.png")));
  // The help says what --keys records.
  const auto help = run_velmora({"record", "--help"});
  EXPECT_NE(help.out.find("passwords too"), std::string::npos) << help.out;
}

#ifdef VELMORA_HAVE_X11

#define START_XVFB(server, ...)                                          \
  if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed"; \
  XvfbServer server{__VA_ARGS__};                                        \
  ASSERT_TRUE(server.running()) << server.failure()

using testing::XClient;

std::optional<Clock::time_point> wait_for_start(ChildProcess& child) {
  for (int i = 0; i < 5; ++i) {
    const auto line = child.read_line(10s);
    if (!line) return std::nullopt;
    if (line->rfind("[+] Recording X display ", 0) == 0) return Clock::now();
  }
  return std::nullopt;
}

std::int64_t ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The frames of a PNG folder in order.
std::vector<base::RgbaFrame> read_folder(const std::string& dir) {
  std::vector<base::RgbaFrame> frames;
  for (int k = 1;; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%06d.png", k);
    if (!fs::exists(dir + name)) break;
    auto picture = media::read_picture(dir + name);
    EXPECT_TRUE(picture.has_value()) << name;
    if (!picture.has_value()) break;
    frames.push_back(std::move(picture.value()));
  }
  return frames;
}

// Pixels of the strip below the window's bottom edge, in the middle of the 1280x720 canvas,
// that differ from `reference`: there the canvas shows only its background and shadow, the same
// in every frame, unless the caption covers it.
std::size_t caption_pixels(const base::RgbaFrame& f, const base::RgbaFrame& reference) {
  std::size_t n = 0;
  for (std::uint32_t y = 675; y < 683; ++y)
    for (std::uint32_t x = 600; x < 680; ++x)
      for (int ch = 0; ch < 3; ++ch)
        if (std::abs(f.at(x, y)[ch] - reference.at(x, y)[ch]) > 30) {
          ++n;
          break;
        }
  return n;
}

TEST(KeysCommand, RecordsTypingIntoAnXtermAndShowsItAsACaption) {
  START_XVFB(server, "640x480x24");
  XClient xterm(server.display(), {"xterm", "-geometry", "60x12+10+10", "-e", "cat"});
  ASSERT_TRUE(xterm.started()) << "xterm is not installed";
  ASSERT_TRUE(xdotool(server.display(), {"search", "--sync", "--class", "XTerm"}));
  ASSERT_TRUE(xdotool(server.display(), {"mousemove", "120", "80"}));
  TempDir dir;
  ChildProcess child({"record", "--display", server.display(), "--keys", "--seconds", "4.5", "--fps", "20",
                      "-o", "frames/", "--keep-raw", "raw"},
                     dir.path());
  const auto started = wait_for_start(child);
  ASSERT_TRUE(started) << "no start line";

  struct Made {
    std::int64_t from_ms, to_ms;
  };
  std::vector<Made> made;
  const auto act = [&](const std::vector<std::string>& args, std::size_t presses) {
    const auto before = Clock::now();
    ASSERT_TRUE(xdotool(server.display(), args));
    for (std::size_t i = 0; i < presses; ++i)
      made.push_back({ms_between(*started, before), ms_between(*started, Clock::now())});
  };
  std::this_thread::sleep_for(500ms);
  act({"type", "--delay", "80", "ls"}, 2);
  act({"key", "Return"}, 1);
  // Longer than the caption's stay: the combination comes on a screen without a caption.
  std::this_thread::sleep_for(2000ms);
  act({"key", "ctrl+shift+p"}, 1);
  const auto done = child.wait_for_exit(90s);
  ASSERT_TRUE(done);
  ASSERT_EQ(*done, 0);

  // The keys, in order, with their modifiers; Shift and Ctrl themselves are no presses.
  const auto keys = source::read_keys_file(dir.file("raw/keys.json"));
  ASSERT_TRUE(keys.has_value()) << keys.error();
  const std::vector<source::KeyPress>& k = keys.value();
  ASSERT_EQ(k.size(), 4u) << source::keys_json(k);
  const source::KeyPress want[] = {{0, "l", 0, "l"},
                                    {0, "s", 0, "s"},
                                    {0, "Enter", 0, ""},
                                    {0, "P", source::kModCtrl | source::kModShift, ""}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(k[i].key, want[i].key) << i;
    EXPECT_EQ(k[i].mods, want[i].mods) << i;
    EXPECT_EQ(k[i].text, want[i].text) << i;
    // Timed from the first frame, which comes within a frame of the start line.
    EXPECT_GE(static_cast<std::int64_t>(k[i].t_ms), made[i].from_ms - 150) << i;
    EXPECT_LE(static_cast<std::int64_t>(k[i].t_ms), made[i].to_ms + 150) << i;
    if (i > 0) {
      EXPECT_GE(k[i].t_ms, k[i - 1].t_ms);
    }
  }
  EXPECT_EQ(source::key_label(k[3]), "Ctrl+Shift+P");

  // The caption in the output's frames (20 fps: frame n at n * 50 ms): from each group's first
  // press to its stay's end, and nowhere else.
  const auto frames = read_folder(dir.file("frames"));
  ASSERT_GE(frames.size(), 60u);
  const base::RgbaFrame& reference = frames.front();
  ASSERT_GT(k[0].t_ms, 100u);
  const std::uint64_t first_end = k[2].t_ms + overlay::kKeysHoldMs + overlay::kKeysFadeMs;
  std::size_t shown = 0, hidden = 0;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    const std::uint64_t t = n * 50;
    const std::size_t px = caption_pixels(frames[n], reference);
    const auto near = [&](std::uint64_t at) { return t + 60 > at && t < at + 60; };
    const std::uint64_t last_end = k[3].t_ms + overlay::kKeysHoldMs + overlay::kKeysFadeMs;
    if (near(k[0].t_ms) || near(k[2].t_ms + overlay::kKeysHoldMs) || near(first_end) || near(k[3].t_ms) ||
        near(k[3].t_ms + overlay::kKeysHoldMs) || near(last_end))
      continue;
    const bool expected = (t >= k[0].t_ms && t < k[2].t_ms + overlay::kKeysHoldMs) ||
                          (t >= k[3].t_ms && t < k[3].t_ms + overlay::kKeysHoldMs);
    const bool gone = t < k[0].t_ms || (t >= first_end && t < k[3].t_ms) || t >= last_end;
    if (expected) {
      EXPECT_GT(px, 200u) << "no caption at " << t << " ms";
      ++shown;
    } else if (gone) {
      EXPECT_EQ(px, 0u) << "a caption at " << t << " ms";
      ++hidden;
    }
  }
  EXPECT_GT(shown, 20u);
  EXPECT_GT(hidden, 10u);

  // The kept capture and keys give the same frames with `render --keys`.
  const auto again = run_velmora({"render", "raw/capture.mkv", "--clicks", "raw/clicks.json", "--keys",
                                  "raw/keys.json", "--cursor-track", "raw/cursor.json", "--fps", "20", "-o", "again/"},
                                 in(dir));
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const auto again_frames = read_folder(dir.file("again"));
  ASSERT_EQ(again_frames.size(), frames.size());
  for (std::size_t n = 0; n < frames.size(); ++n)
    ASSERT_TRUE(again_frames[n].pixels == frames[n].pixels) << n;

  // Trimmed, the caption comes that much earlier.
  const auto trimmed = run_velmora({"render", "raw/capture.mkv", "--keys", "raw/keys.json", "--trim", "0.3..",
                                    "--fps", "20", "-o", "trimmed/"},
                                   in(dir));
  ASSERT_EQ(trimmed.exit_code, 0) << trimmed.err;
  const auto cut = read_folder(dir.file("trimmed"));
  ASSERT_GT(cut.size(), 20u);
  const std::uint64_t at = k[0].t_ms - 300;  // the first press, in the trimmed output
  const std::size_t before_at = at / 50 >= 2 ? at / 50 - 2 : 0, after_at = at / 50 + 3;
  EXPECT_EQ(caption_pixels(cut[before_at], reference), 0u) << before_at;
  EXPECT_GT(caption_pixels(cut[after_at], reference), 200u) << after_at;
}

// A render that fails into a FIFO whose reader went keeps the keys with the capture. Rendered
// while recording, only a capture kept with --keep-raw is whole whenever the render fails: it
// may fail as it opens the output, at the first frame that reaches the FIFO (nothing does until
// the picture first changes: here the caption's first frame) or only at its end, and what it
// had rendered is lost with the FIFO. A timeline edit renders after the capture, which is kept
// beside the output.
TEST(KeysCommand, AFailedRenderKeepsTheKeysBesideTheCapture) {
  START_XVFB(server, "640x480x24");
  const struct {
    std::vector<std::string> args;
    std::string keys;     // where the keys are kept
    std::string command;  // the end of the command that renders the kept capture
  } cases[] = {
      {{"--keep-raw", "raw"}, "raw/keys.json", "--clicks raw/clicks.json --keys raw/keys.json -o out.gif`"},
      {{"--click-offset", "1"}, "out.keys.json",
       "--clicks out.clicks.json --keys out.keys.json --click-offset=1 -o out.gif`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("out.gif").c_str(), 0600), 0);
    const int reader = ::open(dir.file("out.gif").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::vector<std::string> args{"record", "--display", server.display(), "--keys", "--seconds", "2", "-o", "out.gif"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess child(args, dir.path(), false, dir.file("err.txt"));
    ASSERT_TRUE(wait_for_start(child));
    ::close(reader);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(xdotool(server.display(), {"key", "Escape"}));
    const auto done = child.wait_for_exit(60s);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, 1);
    const std::string err = read_file(dir.file("err.txt"));
    EXPECT_NE(err.find("(its keys in " + c.keys + ")"), std::string::npos) << err;
    EXPECT_NE(err.find(c.command), std::string::npos) << err;
    const auto keys = source::read_keys_file(dir.file(c.keys));
    ASSERT_TRUE(keys.has_value()) << keys.error();
    ASSERT_EQ(keys.value().size(), 1u) << err;
    EXPECT_EQ(keys.value()[0].key, "Esc");
  }
}

#endif

}  // namespace
}  // namespace velmora::testing
#endif
