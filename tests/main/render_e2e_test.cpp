// `velmora render` through the real binary, on recordings made here with the ffmpeg tool and
// the project's own PNG writer: every output kind's frames and timing, the zoom and halo on a
// click, the recording's aspect on every canvas, merged still frames in the GIF, every error,
// and Ctrl-C.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/image.hpp"
#include "encode/image_writer.hpp"
#include "media/hostile_inputs.hpp"
#include "media/media_test_support.hpp"
#include "media/png_folder_source.hpp"
#include "support/gif_reader.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using base::RgbaFrame;
using testing::run_velmora;

// ---- inputs ---------------------------------------------------------------------------------

RgbaFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaFrame f(w, h);
  for (std::size_t p = 0; p < f.pixels.size(); p += 4) {
    f.pixels[p] = r;
    f.pixels[p + 1] = g;
    f.pixels[p + 2] = b;
    f.pixels[p + 3] = 255;
  }
  return f;
}

void write_folder(const std::string& folder, const std::vector<RgbaFrame>& frames) {
  fs::create_directories(folder);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/shot_%03zu.png", i);
    ASSERT_TRUE(encode::save_image(frames[i], folder + name).has_value());
  }
}

bool ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> full{"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  return media::testing::run_tool(full).exit_code == 0;
}

// An MJPEG AVI whose frames hold no JPEG data, only zeros: FFmpeg's decoder logs "No JPEG data
// found in image" for each and fails with its generic AVERROR_INVALIDDATA.
bool write_jpegless_avi(const std::string& path) {
  if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10", "-t", "1", "-c:v", "mjpeg", "-f", "avi", path}))
    return false;
  std::string bytes = testing::read_file(path);
  std::size_t zeroed = 0;
  for (std::size_t at = bytes.find("00dc"); at != std::string::npos; at = bytes.find("00dc", at + 8)) {
    if (at + 8 > bytes.size()) break;
    const std::uint32_t size = static_cast<std::uint8_t>(bytes[at + 4]) | static_cast<std::uint8_t>(bytes[at + 5]) << 8 |
                               static_cast<std::uint8_t>(bytes[at + 6]) << 16 |
                               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 7])) << 24;
    if (size == 0 || size > bytes.size() - at - 8) continue;
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8), size, '\0');
    ++zeroed;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return zeroed >= 5;
}

// Black 640x360 with a white 40x40 square centred on (400, 200), the click position below.
constexpr std::uint32_t kClickX = 400, kClickY = 200;
RgbaFrame square_picture() {
  RgbaFrame f = solid(640, 360, 0, 0, 0);
  for (std::uint32_t y = kClickY - 20; y < kClickY + 20; ++y)
    for (std::uint32_t x = kClickX - 20; x < kClickX + 20; ++x) {
      std::uint8_t* p = f.at(x, y);
      p[0] = p[1] = p[2] = 255;
    }
  return f;
}

class RenderE2e : public ::testing::Test {
 protected:
  // The inputs are made once per build of the test binary and shared by its processes.
  static void SetUpTestSuite() {
    const auto made = testing::shared_inputs("render_e2e", [](const std::string& d) {
      if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "2", "-pix_fmt", "yuv420p", "-c:v",
                   "libx264", "-preset", "ultrafast", d + "/wide.mp4"}) ||
          !ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=360x640:rate=30", "-t", "2", "-pix_fmt", "yuv420p", "-c:v",
                   "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M", d + "/portrait.webm"}))
        return false;
      write_folder(d + "/magenta_wide", {solid(640, 360, 255, 0, 255), solid(640, 360, 255, 0, 255)});
      write_folder(d + "/magenta_tall", {solid(360, 640, 255, 0, 255), solid(360, 640, 255, 0, 255)});
      write_folder(d + "/square", std::vector<RgbaFrame>(30, square_picture()));
      // Ten frames of motion, then the last of them held for 20 frames: 2 s at 15 fps.
      std::vector<RgbaFrame> still;
      for (std::uint32_t i = 0; i < 30; ++i)
        still.push_back(media::testing::moving_squares(320, 180, std::min(i, 9u)));
      write_folder(d + "/still", still);
      return true;
    });
    ASSERT_TRUE(made) << "cannot make the shared render inputs";
    inputs_ = new std::string(*made);
  }
  static void TearDownTestSuite() {
    delete inputs_;
    inputs_ = nullptr;
  }
  void SetUp() override { dir_ = testing::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string input(const std::string& name) { return *inputs_ + "/" + name; }
  testing::ProcessResult render(std::vector<std::string> args) {
    args.insert(args.begin(), "render");
    testing::RunOptions options;
    options.working_dir = dir_;
    options.timeout = std::chrono::seconds(120);
    return run_velmora(args, options);
  }
  std::set<std::string> names() const { return media::testing::folder_names(dir_); }

  static std::string* inputs_;
  std::string dir_;
};
std::string* RenderE2e::inputs_ = nullptr;

std::string success_line(const std::string& output, std::uint64_t frames, std::uint64_t bytes) {
  return "SUCCESS! Studio render exported to: " + output + " (" + std::to_string(frames) + " frames, " +
         std::to_string(bytes) + " bytes)\n";
}

// ffprobe's answers about the first video stream, after counting its frames.
std::map<std::string, std::string> probe(const std::string& path) {
  const auto r = media::testing::run_tool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                           "-show_entries", "stream=codec_name,width,height,r_frame_rate,nb_read_frames",
                                           "-of", "default=noprint_wrappers=1", path});
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

std::vector<RgbaFrame> read_frames(const std::string& folder) {
  std::vector<RgbaFrame> frames;
  auto source = media::PngFolderSource::open(folder, 15);
  EXPECT_TRUE(source.has_value()) << source.error();
  if (!source.has_value()) return frames;
  for (;;) {
    RgbaFrame f;
    const auto read = source.value()->read_next(f);
    EXPECT_FALSE(read.failed()) << read.error();
    if (!read.has_frame()) break;
    frames.push_back(std::move(f));
  }
  return frames;
}

// ---- output kinds ---------------------------------------------------------------------------

TEST_F(RenderE2e, QualityReachesTheGifWriterAndOtherOutputsWarnThatTheyIgnoreIt) {
  std::map<std::string, std::uintmax_t> sizes;
  for (const std::string q : {"10", "80", "100"}) {
    const std::string out = "q" + q + ".gif";
    const auto r = render({input("wide.mp4"), "-o", out, "--click", "700,320,180", "--quality", q});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    sizes[q] = fs::file_size(dir_ + "/" + out);
  }
  ASSERT_EQ(render({input("wide.mp4"), "-o", "default.gif", "--click", "700,320,180"}).exit_code, 0);
  EXPECT_EQ(fs::file_size(dir_ + "/default.gif"), sizes["80"]);
  EXPECT_LT(sizes["10"], sizes["80"]);
  EXPECT_LT(sizes["80"], sizes["100"]);

  const auto r = render({input("wide.mp4"), "-o", "out.mp4", "--quality", "90"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Warning: --quality applies to GIF output only; it is ignored for out.mp4\n");
}

TEST_F(RenderE2e, EveryOutputKindHasTheFramesAndTimingOfItsRate) {
  struct Case {
    std::string input, output;
    std::vector<std::string> extra;
    std::uint64_t frames;
    std::string codec;  // "gif", "png" or ffprobe's codec name
    std::uint32_t fps;
  };
  const Case cases[] = {
      {"wide.mp4", "out.gif", {}, 30, "gif", 15},
      {"wide.mp4", "slow.GIF", {"--fps", "10"}, 20, "gif", 10},
      {"wide.mp4", "out.mp4", {}, 60, "h264", 30},
      {"portrait.webm", "out.WebM", {"--fps", "20", "--aspect", "9:16"}, 40, "vp9", 20},
      {"wide.mp4", "frames/", {}, 30, "png", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args{input(c.input), "-o", c.output, "--click", "700,320,180"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = render(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress line when standard error is no terminal
    const std::string out = dir_ + "/" + c.output;
    if (c.codec == "png") {
      const auto files = media::testing::folder_names(out);
      std::set<std::string> expected;
      std::uint64_t bytes = 0;
      for (std::uint64_t i = 1; i <= c.frames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%06llu.png", static_cast<unsigned long long>(i));
        expected.insert(name);
        bytes += fs::exists(out + name) ? fs::file_size(out + name) : 0;
      }
      EXPECT_EQ(files, expected);
      EXPECT_EQ(r.out, success_line(c.output, c.frames, bytes));
      EXPECT_EQ(read_frames(out).front().width, 1280u);
      continue;
    }
    EXPECT_EQ(r.out, success_line(c.output, c.frames, fs::file_size(out)));
    if (c.codec == "gif") {
      const auto gif = testing::decode_gif(out);
      ASSERT_TRUE(gif.ok);
      EXPECT_EQ(gif.width, 1280);
      EXPECT_EQ(gif.height, 720);
      // testsrc2 changes every frame, so none is merged.
      ASSERT_EQ(gif.frames.size(), c.frames);
      int total = 0;
      for (std::size_t k = 0; k < gif.frames.size(); ++k) {
        const int start = static_cast<int>((k * 200 + c.fps) / (2 * c.fps));  // round(k * 100 / fps)
        const int next = static_cast<int>(((k + 1) * 200 + c.fps) / (2 * c.fps));
        EXPECT_EQ(gif.frames[k].delay, next - start) << k;
        total += gif.frames[k].delay;
      }
      EXPECT_EQ(total, 200);
      continue;
    }
    const auto info = probe(out);
    EXPECT_EQ(info.at("codec_name"), c.codec);
    EXPECT_EQ(info.at("r_frame_rate"), std::to_string(c.fps) + "/1");
    EXPECT_EQ(info.at("nb_read_frames"), std::to_string(c.frames));
    const bool tall = c.input == "portrait.webm";
    EXPECT_EQ(info.at("width"), tall ? "720" : "1280");
    EXPECT_EQ(info.at("height"), tall ? "1280" : "720");
  }
  EXPECT_FALSE(fs::exists(dir_ + "/wide_studio.gif"));
}

TEST_F(RenderE2e, DefaultOutputIsNamedAfterTheInputInTheWorkingDirectory) {
  const auto r = render({input("square")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(names(), std::set<std::string>{"square_studio.gif"});
  EXPECT_EQ(r.out, success_line("square_studio.gif", 30, fs::file_size(dir_ + "/square_studio.gif")));
}

// ---- zoom and halo --------------------------------------------------------------------------

struct Box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
  double cx() const { return (left + right) / 2.0; }
  double cy() const { return (top + bottom) / 2.0; }
};

template <typename Pred>
Box bounding_box(const RgbaFrame& f, Pred pred) {
  Box b;
  for (std::uint32_t y = 0; y < f.height; ++y)
    for (std::uint32_t x = 0; x < f.width; ++x)
      if (pred(f.at(x, y))) {
        b.left = std::min(b.left, static_cast<int>(x));
        b.right = std::max(b.right, static_cast<int>(x));
        b.top = std::min(b.top, static_cast<int>(y));
        b.bottom = std::max(b.bottom, static_cast<int>(y));
      }
  return b;
}

bool near(const std::uint8_t* p, int r, int g, int b, int tolerance) {
  return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
}

TEST_F(RenderE2e, ZoomReachesItsFullFactorAroundTheClickWithTheHaloOnIt) {
  // Clicked at 200 ms: frame 0 is unzoomed, frame 10 (666 ms) past the 450 ms ease-in.
  const auto r = render({input("square"), "-o", "zoom/", "--click", "200,400,200", "--click-style", "ring"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto frames = read_frames(dir_ + "/zoom");
  ASSERT_EQ(frames.size(), 30u);
  // White, and the ring over white; neither occurs in the gradient.
  const auto bright = [](const std::uint8_t* p) { return std::min({p[0], p[1], p[2]}) > 150; };
  const Box plain = bounding_box(frames[0], bright);
  const Box zoomed = bounding_box(frames[10], bright);
  ASSERT_GT(plain.width(), 30);
  EXPECT_NEAR(static_cast<double>(zoomed.width()) / plain.width(), 1.85, 0.06);
  EXPECT_NEAR(static_cast<double>(zoomed.height()) / plain.height(), 1.85, 0.06);

  // The halo: the ring colour (56, 189, 248) mixed half and half into the white square.
  const auto halo_pixels = [](const RgbaFrame& f) {
    std::vector<std::pair<int, int>> at;
    for (std::uint32_t y = 0; y < f.height; ++y)
      for (std::uint32_t x = 0; x < f.width; ++x)
        if (near(f.at(x, y), 155, 222, 251, 3) || near(f.at(x, y), 28, 94, 124, 3)) at.emplace_back(x, y);
    return at;
  };
  EXPECT_TRUE(halo_pixels(frames[0]).empty());
  const auto ring = halo_pixels(frames[10]);
  ASSERT_GT(ring.size(), 200u);
  double sx = 0, sy = 0;
  for (auto [x, y] : ring) sx += x, sy += y;
  const double cx = sx / ring.size(), cy = sy / ring.size();
  // Centred on the click, which the square is centred on, wherever the zoom moved it.
  EXPECT_NEAR(cx, zoomed.cx(), 1.5);
  EXPECT_NEAR(cy, zoomed.cy(), 1.5);
  double radius = 0;
  for (auto [x, y] : ring) radius += std::hypot(x - cx, y - cy);
  EXPECT_NEAR(radius / ring.size(), 25.0, 1.5);
}

// ---- aspect ---------------------------------------------------------------------------------

TEST_F(RenderE2e, TheRecordingKeepsItsAspectOnEveryCanvas) {
  struct Case {
    const char* input;
    const char* aspect;
    int canvas_w, canvas_h, rect_w, rect_h;
  };
  const Case cases[] = {
      {"magenta_wide", "16:9", 1280, 720, 1109, 624},
      {"magenta_wide", "1:1", 720, 720, 624, 351},
      {"magenta_wide", "9:16", 720, 1280, 624, 351},
      {"magenta_tall", "9:16", 720, 1280, 624, 1109},
      {"magenta_tall", "16:9", 1280, 720, 351, 624},
      {"magenta_tall", "1:1", 720, 720, 351, 624},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " " + c.aspect);
    const std::string out = std::string(c.input) + "_" + (c.aspect[0] == '1' ? (c.aspect[1] == '6' ? "w" : "s") : "t") + "/";
    // Whole, with bars: 1:1 and 9:16 fill the canvas unless told to contain.
    const auto r = render({input(c.input), "-o", out, "--aspect", c.aspect, "--fit", "contain"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto frames = read_frames(dir_ + "/" + out);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(static_cast<int>(frames[1].width), c.canvas_w);
    EXPECT_EQ(static_cast<int>(frames[1].height), c.canvas_h);
    const Box rect = bounding_box(frames[1], [](const std::uint8_t* p) { return near(p, 255, 0, 255, 8); });
    // The window's outermost pixels carry its light edge, so the pure colour starts one in.
    EXPECT_NEAR(rect.width() + 2, c.rect_w, 1);
    EXPECT_NEAR(rect.height() + 2, c.rect_h, 1);
    EXPECT_NEAR(rect.cx(), (c.canvas_w - 1) / 2.0, 1.0);
    EXPECT_NEAR(rect.cy(), (c.canvas_h - 1) / 2.0, 1.0);
  }
}

// ---- merged still frames --------------------------------------------------------------------

struct ViewerFrame {
  int delay = -1;
  std::vector<std::uint8_t> screen;  // RGBA of the whole screen once the frame is drawn
};

// What a viewer shows at each image of a GIF: every image drawn over what is shown (the
// writer's only disposal), its transparent pixels skipped.
std::vector<ViewerFrame> viewer_frames(const std::string& path) {
  std::vector<ViewerFrame> out;
  const testing::DecodedGif gif = testing::decode_gif(path);
  if (!gif.ok) return out;
  const auto screens = testing::composed_screens(gif);
  for (std::size_t i = 0; i < gif.frames.size(); ++i) out.push_back({gif.frames[i].delay, screens[i]});
  return out;
}

TEST_F(RenderE2e, GifMergesTheStillPartAndKeepsTheExactDuration) {
  const auto gif_run = render({input("still"), "-o", "still.gif"});
  ASSERT_EQ(gif_run.exit_code, 0) << gif_run.err;
  // The same render as pictures, for what a viewer must show.
  const auto png_run = render({input("still"), "-o", "still/"});
  ASSERT_EQ(png_run.exit_code, 0) << png_run.err;
  EXPECT_EQ(gif_run.out, success_line("still.gif", 30, fs::file_size(dir_ + "/still.gif")));
  const auto expected = read_frames(dir_ + "/still");
  ASSERT_EQ(expected.size(), 30u);
  for (std::size_t i = 10; i < 30; ++i) EXPECT_EQ(expected[i].pixels, expected[9].pixels) << i;

  const auto gif = viewer_frames(dir_ + "/still.gif");
  // Ten moving frames, the tenth held from 600 ms to the end at 2 s.
  const std::vector<int> delays{7, 6, 7, 7, 6, 7, 7, 6, 7, 140};
  std::vector<int> got;
  for (const auto& f : gif) got.push_back(f.delay);
  ASSERT_EQ(got, delays);

  for (std::size_t i = 0; i < gif.size(); ++i) {
    const auto& screen = gif[i].screen;
    ASSERT_EQ(screen.size(), expected[i].pixels.size());
    const RgbaFrame& want = expected[i];
    long long diff = 0;
    int worst = 0;
    for (std::size_t p = 0; p < screen.size(); p += 4)
      for (int ch = 0; ch < 3; ++ch) {
        const int d = std::abs(screen[p + ch] - want.pixels[p + ch]);
        diff += d;
        worst = std::max(worst, d);
      }
    EXPECT_LT(static_cast<double>(diff) / (screen.size() / 4 * 3), 3.0) << i;
    // The anti-aliased rim (window, light edge and shadow blended) holds rare colours that a
    // 256-colour palette can place a little further off than the rest.
    EXPECT_LE(worst, 64) << i;
  }
}

// ---- errors ---------------------------------------------------------------------------------

TEST_F(RenderE2e, ErrorsLeaveAnExistingOutputUntouched) {
  std::ofstream(dir_ + "/text.mp4") << "not a video";
  std::ofstream(dir_ + "/bad.json") << "[\n  {\"t_ms\": 1, \"x\": 2, \"y\": 3},\n  {\"t_ms\" 5}\n]";
  std::ofstream(dir_ + "/shape.json") << "[{\"t_ms\": 1, \"x\": 2, \"y\": 3}, {\"x\": 2, \"y\": 3}]";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=d=1", dir_ + "/audio.wav"}));
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=320x240:r=30:d=1", "-frames:v", "0", "-c:v", "ffv1",
                      dir_ + "/empty.mkv"}));
  ASSERT_TRUE(write_jpegless_avi(dir_ + "/nojpeg.avi"));
  {
    auto shots = read_frames(input("square"));
    shots.resize(4);
    write_folder(dir_ + "/broken", shots);
    std::ofstream(dir_ + "/broken/shot_002.png", std::ios::trunc) << "no png";
    write_folder(dir_ + "/cut", shots);
    fs::resize_file(dir_ + "/cut/shot_001.png", fs::file_size(dir_ + "/cut/shot_001.png") / 2);
  }
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string error;  // exit 1: the whole message; exit 2: a part of CLI11's
    bool prefix_only = false;
  };
  const std::string wide = input("wide.mp4");
  const std::vector<Case> cases = {
      {{"missing.mp4"}, 1, "Failed to read input missing.mp4: No such file or directory"},
      // FFmpeg's generic codes come out as what they mean to the user; the decoder's own log
      // line ("[mjpeg @ 0x...] No JPEG data found in image") does not precede the error.
      {{"text.mp4"}, 1, "Failed to read input text.mp4: the file is damaged or is not a supported video"},
      {{"nojpeg.avi"}, 1, "Failed to read input nojpeg.avi: the file is damaged or is not a supported video"},
      {{"empty.mkv"}, 1, "Failed to read input empty.mkv: the file contains no video frames"},
      {{"audio.wav"}, 1, "Failed to read input audio.wav: no video stream"},
      {{"broken"}, 1, "Failed to read input broken: shot_002.png: it is not a PNG file"},
      {{"cut"}, 1, "Failed to read input cut: shot_001.png: the file is cut short: it ends before the picture does"},
      {{wide, "--clicks", "bad.json"}, 1, "Invalid clicks file bad.json: ", true},
      {{wide, "--clicks", "shape.json"}, 1, "Invalid clicks file shape.json: element 2: missing `t_ms`"},
      {{wide, "--clicks", "none.json"}, 1, "Invalid clicks file none.json: No such file or directory"},
      {{wide, "--click", "100,700,10"}, 1, "Click at 100,700,10 lies outside the recording (640x360)"},
      {{wide, "--click", "100,5,360.5"}, 1, "Click at 100,5,360.5 lies outside the recording (640x360)"},
      {{wide, "--click", "100,640.5,10"}, 1, "Click at 100,640.5,10 lies outside the recording (640x360)"},
      {{wide, "--click", "100,-0.51,10"}, 1, "Click at 100,-0.51,10 lies outside the recording (640x360)"},
      {{"--click", "1,2", wide}, 2, "--click"},
      {{wide, "--aspect", "4:3"}, 2, "--aspect"},
      {{wide, "--fps", "0"}, 2, "--fps"},
      {{wide, "--fps", "61"}, 2, "--fps"},
      {{wide, "--fps", "ten"}, 2, "--fps"},
      {{wide, "--quality", "0"}, 2, "--quality"},
      {{wide, "--quality", "101"}, 2, "--quality"},
      {{wide, "--quality", "high"}, 2, "--quality"},
      {{}, 2, "INPUT"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::ofstream(dir_ + "/out.gif", std::ios::trunc) << "old";
    const auto before = names();
    std::vector<std::string> args = c.args;
    if (!c.args.empty()) args.insert(args.end(), {"-o", "out.gif"});
    const auto r = render(args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    if (c.exit_code == 1 && !c.prefix_only) {
      EXPECT_EQ(r.err, "Error: \"" + c.error + "\"\n");
    } else if (c.exit_code == 1) {
      EXPECT_EQ(r.err.rfind("Error: \"" + c.error, 0), 0u) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    EXPECT_EQ(testing::read_file(dir_ + "/out.gif"), "old");
    EXPECT_EQ(names(), before);
  }
  // The reader's line and column for a clicks file that is no JSON.
  const auto r = render({wide, "--clicks", "bad.json"});
  EXPECT_NE(r.err.find("at line 3 column"), std::string::npos) << r.err;
}

TEST_F(RenderE2e, AnUnknownOutputKindIsRefusedBeforeTheInputIsRead) {
  for (const char* output : {"out.avi", "out", "movie.gif.txt"}) {
    SCOPED_TRACE(output);
    const auto r = render({"missing.mp4", "-o", output});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Error: \"Unsupported output format", 0), 0u) << r.err;
    EXPECT_TRUE(names().empty());
  }
}

// ---- outputs that would destroy something --------------------------------------------------

// Every name under `dir`, recursively, with what each file holds.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();
    out[name] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
                : e.is_regular_file() ? testing::read_file(e.path().string())
                                      : "/";
  }
  return out;
}

TEST_F(RenderE2e, AnOutputThatWouldDestroyTheInputIsRefused) {
  fs::copy_file(input("wide.mp4"), dir_ + "/rec.mp4");
  fs::create_symlink("rec.mp4", dir_ + "/link.mp4");
  fs::create_hard_link(dir_ + "/rec.mp4", dir_ + "/hard.mp4");
  fs::copy(input("magenta_wide"), dir_ + "/fr");
  fs::create_symlink("fr", dir_ + "/frlink");
  fs::create_directory(dir_ + "/holder");
  fs::copy_file(input("wide.mp4"), dir_ + "/holder/in.mp4");
  const std::string same = " itself, which the render would replace: choose another output";
  struct Case {
    std::string input, output, error;
  } cases[] = {
      {"rec.mp4", "rec.mp4", "The output rec.mp4 is the input rec.mp4" + same},
      {"rec.mp4", "link.mp4", "The output link.mp4 is the input rec.mp4" + same},
      {"link.mp4", "rec.mp4", "The output rec.mp4 is the input link.mp4" + same},
      {"rec.mp4", "hard.mp4", "The output hard.mp4 is the input rec.mp4" + same},
      {"fr", "fr/", "The output fr/ is the input fr" + same},
      {"fr/", "frlink", "The output frlink is the input fr/" + same},
      {"fr", "fr/sub/", "The output fr/sub/ lies inside the input folder fr: choose an output outside it"},
      {"frlink", "fr/out.gif", "The output fr/out.gif lies inside the input folder frlink: choose an output outside it"},
      {"holder/in.mp4", "holder/",
       "The output folder holder/ holds the input holder/in.mp4, and a frames folder is replaced whole: choose "
       "another output"},
      {"fr", ".", "The output folder . holds the input fr, and a frames folder is replaced whole: choose another output"},
  };
  const auto before = tree(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " -o " + c.output);
    const auto r = render({c.input, "-o", c.output});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: \"" + c.error + "\"\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(tree(dir_) == before) << "something was written or removed";
  }
}

// ---- frames folders -------------------------------------------------------------------------

TEST_F(RenderE2e, ReRenderingIntoAFramesFolderLeavesExactlyTheNewFrames) {
  ASSERT_EQ(render({input("wide.mp4"), "-o", "fr/", "--fps", "10"}).exit_code, 0);
  ASSERT_EQ(media::testing::folder_names(dir_ + "/fr").size(), 20u);
  write_folder(dir_ + "/four", std::vector<RgbaFrame>(4, solid(64, 48, 0, 255, 0)));
  const auto r = render({"four", "-o", "fr/"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> expected;
  for (const char* n : {"frame_000001.png", "frame_000002.png", "frame_000003.png", "frame_000004.png"}) expected.insert(n);
  EXPECT_EQ(media::testing::folder_names(dir_ + "/fr"), expected);
  EXPECT_EQ(names(), (std::set<std::string>{"fr", "four"}));

  // A file of the user's in it is not thrown away with the old frames.
  std::ofstream(dir_ + "/fr/notes.txt") << "mine";
  const auto refused = render({input("wide.mp4"), "-o", "fr/"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "Error: \"Failed to create output folder fr/: it holds notes.txt besides frame pictures; a frames folder is "
            "replaced whole, so only one that holds nothing but frame_NNNNNN.png files is replaced (move the rest "
            "away or choose another folder)\"\n");
  expected.insert("notes.txt");
  EXPECT_EQ(media::testing::folder_names(dir_ + "/fr"), expected);
  EXPECT_EQ(names(), (std::set<std::string>{"fr", "four"}));
}

// ---- links ----------------------------------------------------------------------------------

// What another user plants in a shared sticky folder (/tmp) does not choose what a render
// overwrites or creates, and a link that leads nowhere never creates a file.
TEST_F(RenderE2e, LinksPlantedForTheOutputAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  const std::string shared = dir_ + "/sticky";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  fs::create_directory(dir_ + "/safe");
  std::ofstream(dir_ + "/safe/victim.txt") << "precious";
  fs::create_symlink(dir_ + "/safe/victim.txt", shared + "/demo.gif");
  ASSERT_EQ(::lchown((shared + "/demo.gif").c_str(), 4242, 4242), 0);
  fs::create_symlink(dir_ + "/safe/created.gif", shared + "/new.gif");
  ASSERT_EQ(::lchown((shared + "/new.gif").c_str(), 4242, 4242), 0);
  fs::create_symlink(dir_ + "/safe/mine.gif", dir_ + "/mine.gif");
  struct Case {
    std::string output, reason;
  } cases[] = {
      {"sticky/demo.gif", "the path goes through the symbolic link " + shared +
                              "/demo.gif, which another user owns in the shared folder " + shared +
                              "; such links are not followed"},
      {"sticky/new.gif", "the path goes through the symbolic link " + shared +
                             "/new.gif, which another user owns in the shared folder " + shared +
                             "; such links are not followed"},
      {"mine.gif", "the path is a symbolic link to " + dir_ +
                       "/safe/mine.gif, which does not exist; no file is created through a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto r = render({input("magenta_wide"), "-o", c.output});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: \"Failed to create output file " + c.output + ": " + c.reason + "\"\n");
  }
  EXPECT_EQ(testing::read_file(dir_ + "/safe/victim.txt"), "precious");
  EXPECT_EQ(media::testing::folder_names(dir_ + "/safe"), std::set<std::string>{"victim.txt"});
}

// ---- hostile inputs ---------------------------------------------------------------------------

TEST_F(RenderE2e, HostileInputsAreRefusedWithTheReasonInsteadOfRunningForHours) {
  for (const char* name : {"jump.mp4", "late.ts", "slow.avi"})
    ASSERT_TRUE(testing::make_hostile_input(dir_, name)) << name;
  // An HLS playlist under a video's name, its segment beside it.
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x48:r=15:d=1", "-c:v", "libx264", "-f", "hls",
                      "-hls_list_size", "0", dir_ + "/list.m3u8"}));
  fs::rename(dir_ + "/list.m3u8", dir_ + "/playlist.mkv");
  // Clicks files past the 4 MiB limit: a file, and a FIFO that would go on.
  std::ofstream(dir_ + "/huge.json") << "[" << std::string(4u << 20, ' ') << "]";
  ASSERT_EQ(::mkfifo((dir_ + "/endless.json").c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    // Blanks whenever a reader holds the FIFO open, 16 MiB in all: past the limit, yet bounded
    // for a reader that has none.
    const std::string block(64 * 1024, ' ');
    int blocks = 0;
    while (!stop && blocks < 256) {
      const int fd = ::open((dir_ + "/endless.json").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      ::fcntl(fd, F_SETFL, 0);
      while (!stop && blocks < 256 && ::write(fd, block.data(), block.size()) > 0) ++blocks;
      ::close(fd);
    }
  });
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string wide = input("wide.mp4");
  const std::string too_large = ": larger than 4 MiB: a clicks file holds a JSON array of clicks, some 40 bytes each";
  const Case cases[] = {
      {{"jump.mp4"},
       "Failed to read input jump.mp4: the timestamps jump forward by 1:00:00.067 between frame 15 (at 0:00:00.933) "
       "and frame 16, more than 10 minutes between two frames"},
      {{"late.ts"},
       "Failed to read input late.ts: the timestamps jump forward by 23:00:00.067 between frame 15 (at "
       "0:00:00.933) and frame 16, more than 10 minutes between two frames"},
      {{"slow.avi"},
       "Failed to read input slow.avi: the video states a frame rate of 4/1084926635 per second, less than one "
       "frame an hour"},
      {{"playlist.mkv"},
       "Failed to read input playlist.mkv: the file is a playlist or a list of other files or streams (FFmpeg's hls "
       "format); only a plain video file is read"},
      {{wide, "--clicks", "huge.json"}, "Invalid clicks file huge.json" + too_large},
      {{wide, "--clicks", "endless.json"}, "Invalid clicks file endless.json" + too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "out.gif"});
    args.insert(args.begin(), "render");
    testing::RunOptions options;
    options.working_dir = dir_;
    // Far more than these need; the old reading took hours.
    options.timeout = std::chrono::seconds(60);
    const auto r = run_velmora(args, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: \"" + c.error + "\"\n");
    EXPECT_FALSE(fs::exists(dir_ + "/out.gif"));
  }
  stop = true;
  // Unblocks a feeder waiting in write for a reader that has gone.
  const int fd = ::open((dir_ + "/endless.json").c_str(), O_RDONLY | O_NONBLOCK);
  feeder.join();
  if (fd >= 0) ::close(fd);
}

TEST_F(RenderE2e, AllowTruncatedRendersWhatAFileHolds) {
  ASSERT_TRUE(testing::make_hostile_input(dir_, "wrong-length.mkv"));
  const auto strict = render({"wrong-length.mkv", "-o", "out.gif"});
  EXPECT_EQ(strict.exit_code, 1);
  EXPECT_EQ(strict.err,
            "Error: \"Failed to read input wrong-length.mkv: the file ends at 1933 ms of its 36000000 ms: it was cut "
            "short, or it states a wrong length (to render the frames it holds, add --allow-truncated)\"\n");
  EXPECT_FALSE(fs::exists(dir_ + "/out.gif"));
  const auto lenient = render({"wrong-length.mkv", "-o", "out.gif", "--allow-truncated"});
  ASSERT_EQ(lenient.exit_code, 0) << lenient.err;
  EXPECT_EQ(lenient.out, success_line("out.gif", 30, fs::file_size(dir_ + "/out.gif")));
}

TEST_F(RenderE2e, FfmpegsOwnLogIsShownOnlyWhenAskedFor) {
  ASSERT_TRUE(write_jpegless_avi(dir_ + "/nojpeg.avi"));
  const std::string error = "Error: \"Failed to read input nojpeg.avi: the file is damaged or is not a supported video\"\n";
  testing::RunOptions options;
  options.working_dir = dir_;
  options.env["VELMORA_FFMPEG_LOG"] = "error";
  const auto shown = run_velmora({"render", "nojpeg.avi", "-o", "out.gif"}, options);
  EXPECT_EQ(shown.exit_code, 1);
  EXPECT_NE(shown.err.find("No JPEG data found in image"), std::string::npos) << shown.err;
  EXPECT_EQ(shown.err.substr(shown.err.size() - std::min(shown.err.size(), error.size())), error);
  options.env["VELMORA_FFMPEG_LOG"] = "";
  EXPECT_EQ(run_velmora({"render", "nojpeg.avi", "-o", "out.gif"}, options).err, error);
}

// A disk that fills while the frames are written (here: a limit on the size of a file).
TEST_F(RenderE2e, AFrameThatCannotBeWrittenIsNamedAsTheUserGaveTheFolder) {
  for (const std::string output : {"out/", "./out2/"}) {
    SCOPED_TRACE(output);
    testing::RunOptions options;
    options.working_dir = dir_;
    options.file_size_limit = 20000;  // far below one framed 1280x720 picture
    const auto r = run_velmora({"render", input("square"), "-o", output}, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: \"Failed to write " + (fs::path(output) / "frame_000001.png").string() + ": " +
                         std::make_error_code(std::errc::file_too_large).message() + "\"\n");
    EXPECT_TRUE(names().empty());
  }
}

// ---- warnings and the success line ----------------------------------------------------------

TEST_F(RenderE2e, WarnsOfUnknownThemesAndLateClicksAndEscapesTheOutputName) {
  const std::string square = input("square");  // 640x360, 30 frames: the last at 1933 ms at 15 fps
  const std::string themes = "(themes: EmeraldGold, CyberNeon, TokyoDark, SunsetRose, ObsidianMinimal)";
  struct Case {
    std::vector<std::string> args;
    std::string output;  // as written on disk
    std::string shown;   // as the success line names it
    std::string err;
  };
  const Case cases[] = {
      {{"-t", "NoSuchTheme"}, "a.gif", "a.gif", "Warning: unknown theme \"NoSuchTheme\", using EmeraldGold " + themes + "\n"},
      {{"-t", "tokyodark"}, "b.gif", "b.gif", ""},
      // Epoch milliseconds instead of milliseconds from the first frame.
      {{"--click", "1766230000000,10,10", "--click", "1933,10,10"},
       "c.gif",
       "c.gif",
       "Warning: 1 click is after the end of the recording (its last frame is at 1933 ms) and zooms nothing; click "
       "times are milliseconds from the first frame\n"},
      {{"--click", "1934,10,10", "--click", "99999,1,1"},
       "d.gif",
       "d.gif",
       "Warning: 2 clicks are after the end of the recording (its last frame is at 1933 ms) and zoom nothing; click "
       "times are milliseconds from the first frame\n"},
      // Within half a pixel of the edges: on the edge (319.99999 reads as 320 in single precision).
      {{"--click", "100,639.99999,359.99999", "--click", "900,-0.5,360.49", "--click", "1200,640,0"}, "e.gif", "e.gif", ""},
      {{}, "bell\a\x1b[31mname\n.gif", "bell\\u{7}\\u{1b}[31mname\\n.gif", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args{square, "-o", c.output};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = render(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    ASSERT_TRUE(fs::exists(dir_ + "/" + c.output));
    EXPECT_EQ(r.out, success_line(c.shown, 30, fs::file_size(dir_ + "/" + c.output)));
  }
  // The synthetic commands keep their silent fallback.
  testing::RunOptions options;
  options.working_dir = dir_;
  const auto demo = run_velmora({"demo", "-t", "NoSuchTheme", "-o", "demo.gif"}, options);
  EXPECT_EQ(demo.exit_code, 0);
  EXPECT_EQ(demo.err, "");
}

// ---- still pictures -------------------------------------------------------------------------

TEST_F(RenderE2e, APictureInputGivesAFramedStillThroughTheFramesCompositor) {
  const RgbaFrame shot = square_picture();
  ASSERT_TRUE(encode::save_image(shot, dir_ + "/shot.png").has_value());
  ASSERT_TRUE(encode::save_image(shot, dir_ + "/photo.JPG").has_value());
  write_folder(dir_ + "/one", {shot});

  // The default output for a picture is a PNG named after it.
  const auto still = render({"shot.png", "-t", "SunsetRose"});
  ASSERT_EQ(still.exit_code, 0) << still.err;
  EXPECT_EQ(still.err, "");
  EXPECT_EQ(still.out, success_line("shot_studio.png", 1, fs::file_size(dir_ + "/shot_studio.png")));
  // Exactly the first frame a render of the same picture as a recording gives.
  ASSERT_EQ(render({"one", "-o", "frames/", "-t", "SunsetRose"}).exit_code, 0);
  EXPECT_EQ(testing::read_file(dir_ + "/shot_studio.png"), testing::read_file(dir_ + "/frames/frame_000001.png"));

  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string magic;
    std::string size;  // ffprobe's width x height
  };
  const Case cases[] = {
      {{"shot.png", "-o", "tall.png", "--aspect", "9:16"}, "tall.png", "\x89PNG", "720x1280"},
      {{"photo.JPG", "-o", "framed.jpeg"}, "framed.jpeg", "\xff\xd8\xff", "1280x720"},
      {{"photo.JPG", "-o", "square.PNG", "--aspect", "1:1", "--fps", "5"}, "square.PNG", "\x89PNG", "720x720"},
      // A video output of a picture: one frame.
      {{"shot.png", "-o", "one.gif"}, "one.gif", "GIF89a", "1280x720"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const auto r = render(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, success_line(c.output, 1, fs::file_size(dir_ + "/" + c.output)));
    EXPECT_EQ(testing::read_file(dir_ + "/" + c.output).rfind(c.magic, 0), 0u);
    const auto info = probe(dir_ + "/" + c.output);
    EXPECT_EQ(info.at("width") + "x" + info.at("height"), c.size);
  }

  std::ofstream(dir_ + "/text.png") << "not a picture";
  struct Refused {
    std::vector<std::string> args;
    std::string error;
  };
  const Refused refused[] = {
      {{input("wide.mp4"), "-o", "x.png"},
       "A .png or .jpg output frames a single picture, and " + input("wide.mp4") +
           " is not a PNG or JPEG picture (for a recording use .gif, .mp4, .webm or a folder for PNG frames)"},
      {{"one", "-o", "x.jpg"},
       "A .png or .jpg output frames a single picture, and one is not a PNG or JPEG picture (for a recording use "
       ".gif, .mp4, .webm or a folder for PNG frames)"},
      {{"shot.png", "-o", "x.png", "--click", "100,10,10"},
       "Clicks zoom into a recording, and shot.png is a still picture: it is framed without zoom (leave out "
       "--click and --clicks)"},
      {{"text.png", "-o", "x.png"}, "Failed to read input text.png: it is not a PNG or JPEG picture"},
      {{"shot.png", "-o", "./shot.png"},
       "The output ./shot.png is the input shot.png itself, which the render would replace: choose another output"},
  };
  const std::string shot_bytes = testing::read_file(dir_ + "/shot.png");
  const auto before = names();
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.error);
    const auto r = render(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: \"" + c.error + "\"\n");
    EXPECT_EQ(names(), before);
  }
  EXPECT_EQ(testing::read_file(dir_ + "/shot.png"), shot_bytes);
}

// ---- interrupts -----------------------------------------------------------------------------

// Whether the process has a file open in `dir` (or in a folder inside it): its output, even
// one that has no name yet.
bool writes_into(pid_t pid, const std::string& dir) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.rfind(dir + "/", 0) == 0) return true;
  }
  return false;
}

TEST_F(RenderE2e, AFifoInputIsRenderedAndWaitingForItEndsOnASignal) {
  const std::string fifo = dir_ + "/in.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(ffmpeg({"-i", input("wide.mp4"), "-c", "copy", dir_ + "/wide.mkv"}));
  const std::string mkv = testing::read_file(dir_ + "/wide.mkv");
  fs::remove(dir_ + "/wide.mkv");
  // Writes `data` once the render holds the FIFO open, then holds it open until told to stop.
  const auto feed = [&](std::string data, std::atomic<bool>& stop) {
    return std::thread([&, data = std::move(data)] {
      int fd = -1;
      while (!stop && (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      for (std::size_t at = 0; at < data.size() && !stop;) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      while (!stop && data.size() < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ::close(fd);
    });
  };
  {
    // Process substitution, `velmora render <(...)`, is a real use.
    std::atomic<bool> stop{false};
    std::thread writer = feed(mkv, stop);
    const auto r = render({"in.mkv", "-o", "out.gif"});
    stop = true;
    writer.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, success_line("out.gif", 30, fs::file_size(dir_ + "/out.gif")));
    fs::remove(dir_ + "/out.gif");
  }
  struct Case {
    int signal_number, exit_code;
    std::size_t bytes;  // written before the writer stalls; 0: no writer at all
  };
  const Case cases[] = {{SIGINT, 130, 0}, {SIGTERM, 143, 0}, {SIGHUP, 129, 0}, {SIGINT, 130, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal_number) + " after " + std::to_string(c.bytes) + " bytes");
    std::atomic<bool> stop{false};
    std::thread writer = c.bytes ? feed(mkv.substr(0, c.bytes), stop) : std::thread([] {});
    const auto before = names();
    testing::ChildProcess child({"render", "in.mkv", "-o", "out.gif"}, dir_);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(child.running());
    ::kill(child.pid(), c.signal_number);
    EXPECT_EQ(child.wait_for_exit(std::chrono::seconds(10)), c.exit_code);
    stop = true;
    writer.join();
    EXPECT_EQ(names(), before);
  }
}

// Ctrl-C, SIGTERM and a hang-up stop the render and take back what it wrote; SIGKILL cannot be
// answered, but an output that has no name until it is complete leaves nothing either.
TEST_F(RenderE2e, InterruptedRenderRemovesItsTemporaryFileAndExitsAsTheSignal) {
  const std::string long_input = dir_ + "/long.mp4";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-t", "40", "-pix_fmt", "yuv420p",
                      "-c:v", "libx264", "-preset", "ultrafast", long_input}));
  for (const auto& [signal_number, exit_code, output] :
       {std::tuple{SIGINT, 130, "out.gif"}, std::tuple{SIGTERM, 143, "out.mp4"}, std::tuple{SIGINT, 130, "out/"},
        std::tuple{SIGHUP, 129, "out.gif"}, std::tuple{SIGHUP, 129, "out/"}, std::tuple{SIGKILL, 137, "out.mp4"},
        std::tuple{SIGKILL, 137, "out.gif"}}) {
    SCOPED_TRACE(std::string(output) + " " + std::to_string(signal_number));
    std::ofstream(dir_ + "/out.gif", std::ios::trunc) << "old";
    const auto before = names();
    testing::ChildProcess child({"render", "long.mp4", "-o", output}, dir_);
    // Mid-render: once the writer has its output open beside the input.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (names() == before && !writes_into(child.pid(), dir_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(names() != before || writes_into(child.pid(), dir_)) << "the render never started writing";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(child.running()) << "the render finished before it could be interrupted";
    ::kill(child.pid(), signal_number);
    EXPECT_EQ(child.wait_for_exit(std::chrono::seconds(30)), exit_code);
    EXPECT_EQ(child.read_line(std::chrono::milliseconds(200)), std::nullopt);  // no success line
    EXPECT_EQ(names(), before);
    EXPECT_EQ(testing::read_file(dir_ + "/out.gif"), "old");
  }
}

// ---- console --------------------------------------------------------------------------------

struct TerminalRun {
  std::string seen;  // everything the terminal showed, \n as \r\n
  int exit_code = -1;
};

// Runs velmora in `dir` on a pseudo-terminal `columns` wide. `act` is shown what has come out
// so far, with the terminal and the child, after every read until it returns true.
TerminalRun run_on_terminal(const std::string& dir, const std::vector<std::string>& args, unsigned short columns,
                            const std::function<bool(const std::string&, int, pid_t)>& act = {}) {
  TerminalRun run;
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 24;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return run;
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(126);
    const std::string binary = testing::velmora_binary();
    std::vector<const char*> argv{"velmora"};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  bool acted = !act;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) continue;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has gone
    run.seen.append(buffer, static_cast<std::size_t>(n));
    if (!acted) acted = act(run.seen, master, pid);
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The progress-line tests write MP4: the line is the same for every output kind, and the
// encoder is then FFmpeg's rather than our own GIF coder, which a sanitized build runs some
// twenty times slower.
TEST_F(RenderE2e, ProgressLineOnATerminalIsRedrawnAndCleared) {
  const auto run = run_on_terminal(dir_, {"render", input("wide.mp4"), "-o", "out.mp4", "--fps", "30"}, 100);
  const std::string& seen = run.seen;
  EXPECT_EQ(run.exit_code, 0) << seen;
  const std::size_t bar = seen.find("\r[");
  ASSERT_NE(bar, std::string::npos) << seen;
  EXPECT_NE(seen.find("/60 frames", bar), std::string::npos) << seen;
  EXPECT_NE(seen.find("s left", bar), std::string::npos) << seen;
  // Cleared before the success line: back to the line's start, blanks over the whole bar,
  // back again; then only the success line's colour codes.
  const std::size_t success = seen.find("SUCCESS! Studio render exported to: out.mp4 (60 frames, ");
  ASSERT_NE(success, std::string::npos) << seen;
  const std::size_t last_cr = seen.rfind('\r', success);
  ASSERT_NE(last_cr, std::string::npos);
  EXPECT_EQ(seen.substr(last_cr + 1, success - last_cr - 1).find_first_not_of("\x1b[0123456789;m"),
            std::string::npos);
  const std::size_t blank_cr = seen.rfind('\r', last_cr - 1);
  ASSERT_NE(blank_cr, std::string::npos);
  const std::string blanks = seen.substr(blank_cr + 1, last_cr - blank_cr - 1);
  EXPECT_GT(blanks.size(), 30u);
  EXPECT_EQ(blanks.find_first_not_of(' '), std::string::npos) << blanks;
  EXPECT_LT(bar, blank_cr);
}

TEST_F(RenderE2e, ProgressTotalComesFromTheStatedLengthForMatroskaAndWebM) {
  ASSERT_TRUE(ffmpeg({"-i", input("wide.mp4"), "-c", "copy", dir_ + "/wide.mkv"}));
  struct Case {
    std::string input;
    std::string fps;
    std::string total;  // the estimate the bar counts against
  };
  const Case cases[] = {
      {input("portrait.webm"), "20", "/40 frames"},
      {"wide.mkv", "30", "/60 frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto run = run_on_terminal(dir_, {"render", c.input, "-o", "out.mp4", "--fps", c.fps}, 100);
    EXPECT_EQ(run.exit_code, 0) << run.seen;
    EXPECT_NE(run.seen.find(c.total), std::string::npos) << run.seen;
    EXPECT_EQ(run.seen.find("Rendering: "), std::string::npos) << run.seen;
  }
}

// A line as wide as the terminal would wrap, and every redraw would then start a new line.
TEST_F(RenderE2e, ProgressLineFitsANarrowTerminal) {
  struct Case {
    unsigned short columns;
    std::vector<std::string> shown, hidden;  // in some redraw / in none
    std::size_t min_cells, max_cells;        // of the bar, where one is drawn
  };
  const Case cases[] = {
      {80, {"[", "] ", " frames ", "s left"}, {}, 24, 24},
      {44, {"[", "] ", " frames ", "s left"}, {}, 10, 23},
      {30, {"/60 frames ", "s left"}, {"["}, 0, 0},
      // "frames" goes once the count is long: "1/60 frames 1%" fits, "10/60 frames 16%" not.
      {16, {"/60 ", "%"}, {"[", "left", "0/60 frames"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    const auto run = run_on_terminal(dir_, {"render", input("wide.mp4"), "-o", "out.mp4", "--fps", "30"}, c.columns);
    EXPECT_EQ(run.exit_code, 0) << run.seen;
    const std::size_t success = run.seen.find("SUCCESS! ");
    ASSERT_NE(success, std::string::npos) << run.seen;
    const std::string before = run.seen.substr(0, success);
    EXPECT_EQ(before.find('\n'), std::string::npos) << before;
    std::vector<std::string> redraws;
    for (std::size_t at = before.find('\r'); at != std::string::npos;) {
      const std::size_t next = before.find('\r', at + 1);
      const std::string text = before.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      // After the last carriage return, only the success line's colour codes.
      if (!text.empty() && text[0] != '\x1b') redraws.push_back(text);
      at = next;
    }
    ASSERT_FALSE(redraws.empty()) << before;
    for (const auto& r : redraws) {
      EXPECT_LT(r.size(), c.columns) << r;
      if (r[0] != '[') continue;
      const std::size_t cells = r.find("] ") - 1;
      EXPECT_GE(cells, c.min_cells) << r;
      EXPECT_LE(cells, c.max_cells) << r;
      EXPECT_EQ(r.find_first_not_of("#-", 1), cells + 1) << r;
    }
    for (const auto& text : c.shown)
      EXPECT_TRUE(std::any_of(redraws.begin(), redraws.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; }))
          << text << "\n" << before;
    for (const auto& text : c.hidden)
      EXPECT_TRUE(std::none_of(redraws.begin(), redraws.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; }))
          << text << "\n" << before;
  }
}

TEST_F(RenderE2e, AStoppedRenderSaysWhatItKeptOnALineOfItsOwn) {
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-t", "40", "-pix_fmt", "yuv420p",
                      "-c:v", "libx264", "-preset", "ultrafast", dir_ + "/long.mp4"}));
  struct Case {
    bool ctrl_c;  // typed on the terminal, else SIGTERM from elsewhere
    int exit_code;
    std::string line;
  };
  const Case cases[] = {
      {true, 130, "Render stopped by Ctrl-C: nothing was written to out.gif; long.mp4 is untouched"},
      {false, 143, "Render stopped by SIGTERM: nothing was written to out.gif; long.mp4 is untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto run = run_on_terminal(dir_, {"render", "long.mp4", "-o", "out.gif"}, 100,
                                     [&](const std::string& seen, int terminal, pid_t pid) {
                                       // Once the progress line shows some frames done.
                                       if (seen.find(" frames ") == std::string::npos) return false;
                                       if (c.ctrl_c) return ::write(terminal, "\x03", 1) == 1;
                                       return ::kill(pid, SIGTERM) == 0;
                                     });
    EXPECT_EQ(run.exit_code, c.exit_code) << run.seen;
    const std::size_t at = run.seen.find("\r\n" + c.line + "\r\n");
    ASSERT_NE(at, std::string::npos) << run.seen;
    // The progress line is left as it stood (with the terminal's ^C), not blanked.
    ASSERT_GT(at, 0u);
    EXPECT_NE(run.seen[at - 1], ' ') << run.seen;
    if (c.ctrl_c) {
      EXPECT_NE(run.seen.rfind("^C", at), std::string::npos) << run.seen;
    }
    EXPECT_EQ(run.seen.find("SUCCESS"), std::string::npos);
    EXPECT_EQ(run.seen.find("Error"), std::string::npos);
    EXPECT_EQ(names(), std::set<std::string>{"long.mp4"});
  }
}

}  // namespace
}  // namespace velmora
