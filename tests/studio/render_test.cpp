#include "studio/render.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "source/synthesis.hpp"
#include "encode/quantizer.hpp"
#include "platform/output_file.hpp"
#include "support/gif_reader.hpp"
#include "support/pixels.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::studio {
namespace {

using base::RgbaFrame;
using testing::decode_gif;
using testing::psnr;
namespace fs = std::filesystem;

source::SyntheticRecording recording_with_clicks(std::size_t frames) {
  source::SyntheticRecording r;
  r.frame_count = static_cast<std::uint32_t>(frames);
  r.clicks = {{0, 500.0f, 320.0f}, {50, 840.0f, 480.0f}};
  r.duration_ms = 60;
  return r;
}

class ExportTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  testing::TempDir temp_;
  const std::string dir_ = temp_.path();
};

TEST_F(ExportTest, RenderedGifStructure) {
  const auto rec = recording_with_clicks(10);
  const std::string out = path("demo.gif");
  const auto written = render_recording(rec, theme::CanvasTheme::CyberNeon, [](std::size_t i) { return 12.0f + 3 * (i % 8); }, out);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written.value(), fs::file_size(out));
  const auto gif = decode_gif(out);
  ASSERT_TRUE(gif.ok);
  EXPECT_EQ(gif.version, "89a");
  EXPECT_EQ(gif.width, 1280);
  EXPECT_EQ(gif.height, 720);
  EXPECT_TRUE(gif.loops_forever);
  ASSERT_EQ(gif.frames.size(), 10u);
  for (const auto& f : gif.frames) {
    EXPECT_EQ(f.delay, 6);
    EXPECT_EQ(f.transparent, NO_TRANSPARENT_COLOR);
    EXPECT_EQ(f.left, 0);
    EXPECT_EQ(f.top, 0);
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 720);
    EXPECT_GT(f.local_colours, 0);
    EXPECT_LE(f.local_colours, 256);
  }
  // Every frame reproduces its canvas closely, and the trailer closes the file.
  const RecordingRenderer renderer(rec, theme::CanvasTheme::CyberNeon, [](std::size_t i) { return 12.0f + 3 * (i % 8); });
  for (std::size_t i = 0; i < 10; ++i) EXPECT_GT(psnr(gif.frames[i].rgba, renderer.compose(i).pixels), 45.0) << i;
  EXPECT_EQ(testing::read_file(out).back(), ';');
}

TEST_F(ExportTest, StreamedRenderEqualsExportOfAllFrames) {
  const auto rec = recording_with_clicks(12);
  const HaloRule halo = [](std::size_t i) { return 10.0f + 3 * (i % 10); };
  ASSERT_TRUE(render_recording(rec, theme::CanvasTheme::SunsetRose, halo, path("streamed.gif")).has_value());
  const RecordingRenderer renderer(rec, theme::CanvasTheme::SunsetRose, halo);
  std::vector<RgbaFrame> all;
  for (std::size_t i = 0; i < renderer.frame_count(); ++i) all.push_back(renderer.compose(i));
  ASSERT_TRUE(export_gif(all, 66, path("whole.gif")).has_value());
  EXPECT_EQ(testing::read_file(path("streamed.gif")), testing::read_file(path("whole.gif")));
  // Deterministic: the same frames give the same bytes.
  ASSERT_TRUE(export_gif(all, 66, path("again.gif")).has_value());
  EXPECT_EQ(testing::read_file(path("again.gif")), testing::read_file(path("whole.gif")));
}

TEST_F(ExportTest, RenderFromTheFrameSourceEqualsExportOfPicturesMadeAllAtOnce) {
  // The pictures as a stopped recording used to hold them: all synthesised up front, then
  // each composed at its frame time.
  for (std::size_t count : {10u, 45u}) {
    const auto rec = recording_with_clicks(count);
    const HaloRule halo = [](std::size_t i) { return 12.0f + 3 * (i % 8); };
    const std::string streamed = path("source" + std::to_string(count) + ".gif");
    const auto written = render_recording(rec, theme::CanvasTheme::EmeraldGold, halo, streamed);
    ASSERT_TRUE(written.has_value()) << written.error();
    const auto pictures = source::synthesize_frames(static_cast<std::uint32_t>(count));
    const RecordingRenderer renderer(rec, theme::CanvasTheme::EmeraldGold, halo);
    std::vector<RgbaFrame> composed(count);
    for (std::size_t i = 0; i < count; ++i)
      renderer.compose_into(composed[i], pictures[i], i, frame_time_ms(i, 15));
    const std::string whole = path("pictures" + std::to_string(count) + ".gif");
    ASSERT_TRUE(export_gif(composed, 66, whole).has_value());
    const auto bytes = testing::read_file(streamed);
    EXPECT_EQ(bytes.size(), written.value());
    EXPECT_EQ(bytes, testing::read_file(whole)) << count << " frames";
  }
}

// Gives `good` synthetic frames, then fails.
class FailingSource final : public source::FrameSource {
 public:
  explicit FailingSource(std::uint32_t good) : inner_(20), good_(good) {}
  source::FrameSize frame_size() const override { return inner_.frame_size(); }
  std::optional<std::uint32_t> frame_rate() const override { return 15; }
  std::optional<std::uint64_t> frame_count() const override { return std::nullopt; }
  source::FrameRead read_next(RgbaFrame& frame) override {
    if (reads_++ == good_) return source::FrameRead::failure("Failed to decode frame " + std::to_string(good_));
    return inner_.read_next(frame);
  }
  std::uint32_t reads() const { return reads_; }

 private:
  source::SyntheticDesktopSource inner_;
  std::uint32_t good_;
  std::uint32_t reads_ = 0;
};

TEST_F(ExportTest, ReadFailureStopsTheRenderWithTheSourceMessage) {
  const auto rec = recording_with_clicks(20);
  const RecordingRenderer renderer(rec, theme::CanvasTheme::TokyoDark, [](std::size_t) { return 20.0f; });
  for (std::uint32_t good : {0u, 3u}) {
    FailingSource source(good);
    encode::GifWriter writer;
    ASSERT_TRUE(writer.open(path("failing.gif")).has_value());
    const base::Status s = encode_frames(source, renderer, writer);
    ASSERT_FALSE(s.has_value()) << good;
    EXPECT_EQ(s.error(), "Failed to decode frame " + std::to_string(good));
    EXPECT_EQ(source.reads(), good + 1) << "reading went on after the failure";
  }
}

TEST_F(ExportTest, FewColoursAreKeptExactly) {
  // Unzoomed frames on a dark theme hold few colours: the GIF must be lossless.
  std::vector<RgbaFrame> frames;
  for (int level : {15, 17, 19}) frames.push_back(source::synthesize_desktop_frame(static_cast<std::uint8_t>(level)));
  frames.push_back(source::synthesize_snapshot_frame());
  ASSERT_TRUE(export_gif(frames, 66, path("exact.gif")).has_value());
  const auto gif = decode_gif(path("exact.gif"));
  ASSERT_EQ(gif.frames.size(), 4u);
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(gif.frames[i].rgba, frames[i].pixels) << i;
}

TEST(Quantizer, ExactPaletteUpTo256AndCloseBeyond) {
  RgbaFrame few(64, 4);
  for (std::uint32_t i = 0; i < 256; ++i) {
    auto* p = few.at(i % 64, i / 64);
    p[0] = static_cast<std::uint8_t>(i);
    p[1] = static_cast<std::uint8_t>(255 - i);
    p[2] = static_cast<std::uint8_t>(i * 7);
    p[3] = 255;
  }
  const encode::IndexedImage exact = encode::quantize(few);
  EXPECT_EQ(exact.palette.size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) {
    const auto& c = exact.palette[exact.indices[i]];
    EXPECT_EQ(c[0], few.pixels[i * 4]);
    EXPECT_EQ(c[1], few.pixels[i * 4 + 1]);
    EXPECT_EQ(c[2], few.pixels[i * 4 + 2]);
  }

  // A smooth gradient with thousands of colours reduces to 256 with little error.
  RgbaFrame many(256, 64);
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) {
      auto* p = many.at(x, y);
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y * 4);
      p[2] = static_cast<std::uint8_t>((x + y) / 2);
      p[3] = 255;
    }
  const encode::IndexedImage reduced = encode::quantize(many);
  EXPECT_LE(reduced.palette.size(), 256u);
  std::vector<std::uint8_t> back(many.pixels.size());
  for (std::size_t i = 0; i < reduced.indices.size(); ++i) {
    const auto& c = reduced.palette[reduced.indices[i]];
    back[i * 4] = c[0];
    back[i * 4 + 1] = c[1];
    back[i * 4 + 2] = c[2];
    back[i * 4 + 3] = 255;
  }
  EXPECT_GT(psnr(back, many.pixels), 35.0);
  EXPECT_EQ(encode::quantize(many).indices, reduced.indices);
}

TEST_F(ExportTest, GifFailures) {
  EXPECT_EQ(export_gif({}, 66, path("none.gif")).error(), "Cannot encode empty frame sequence");
  EXPECT_FALSE(fs::exists(path("none.gif")));
  const std::string missing = path("no/such/dir/x.gif");
  const auto r = export_gif({source::synthesize_snapshot_frame()}, 66, missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to create output file " + missing + ": No such file or directory");
  RgbaFrame huge;
  huge.width = 70000;
  huge.height = 1;
  huge.pixels.resize(70000 * 4, 255);
  const auto wide = export_gif({huge}, 66, path("wide.gif"));
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().rfind("Failed to encode GIF frame: ", 0), 0u) << wide.error();
}

TEST_F(ExportTest, StillImagesByExtension) {
  const RgbaFrame snapshot = compose_snapshot(theme::CanvasTheme::CyberNeon);
  struct Case {
    std::string name;
    std::string magic;
  } cases[] = {
      {"a.png", "\x89PNG"}, {"b.PNG", "\x89PNG"}, {"c.jpg", "\xFF\xD8\xFF"}, {"d.JPEG", "\xFF\xD8\xFF"},
      {"e.gif", "GIF89a"},  {"f.bmp", "BM"},
  };
  for (const auto& c : cases) {
    const auto r = encode::save_image(snapshot, path(c.name));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), fs::file_size(path(c.name))) << c.name;
    EXPECT_EQ(testing::read_file(path(c.name)).substr(0, c.magic.size()), c.magic) << c.name;
  }
  const auto png = testing::read_png(path("b.PNG"));
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.rgba, snapshot.pixels);
  EXPECT_EQ(png.width, 1280u);
  EXPECT_EQ(png.height, 720u);
}

TEST_F(ExportTest, StillImageFailuresNameThePath) {
  const RgbaFrame snapshot = compose_snapshot(theme::CanvasTheme::EmeraldGold);
  const auto none = encode::save_image(snapshot, path("shot"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().rfind("Failed to save image " + path("shot") + ": ", 0), 0u) << none.error();
  EXPECT_NE(none.error().find("extension"), std::string::npos);
  const auto odd = encode::save_image(snapshot, path("shot.xyz"));
  ASSERT_FALSE(odd.has_value());
  EXPECT_NE(odd.error().find("\"xyz\""), std::string::npos) << odd.error();
  EXPECT_FALSE(fs::exists(path("shot.xyz")));
  const auto missing = encode::save_image(snapshot, path("nope/shot.png"));
  EXPECT_EQ(missing.error(), "Failed to save image " + path("nope/shot.png") + ": No such file or directory");
}

TEST(Snapshot, FramedPictureShowsTheScaledButton) {
  const RgbaFrame s = compose_snapshot(theme::CanvasTheme::CyberNeon);
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = s.at(x, y);
    return std::vector<int>{p[0], p[1], p[2]};
  };
  // The red button spans 80 x 36 source pixels: about 74 x 31 on the canvas.
  EXPECT_EQ(px(48 + 40, 48 + 10), (std::vector<int>{239, 68, 68}));
  EXPECT_EQ(px(48 + 73, 48 + 31), (std::vector<int>{239, 68, 68}));
  EXPECT_EQ(px(48 + 74, 48 + 10), (std::vector<int>{28, 31, 38}));
  EXPECT_EQ(px(48 + 40, 48 + 32), (std::vector<int>{22, 27, 34}));
  // Its outer corner is cut by the rounding: the gradient shows there.
  EXPECT_NE(px(48, 48), (std::vector<int>{239, 68, 68}));
  EXPECT_EQ(px(48 + 16, 48), (std::vector<int>{239, 68, 68}));
}

TEST(FrameTimes, FifteenFramesPerSecond) {
  std::vector<std::uint64_t> t;
  for (std::size_t i = 0; i < 8; ++i) t.push_back(frame_time_ms(i, 15));
  EXPECT_EQ(t, (std::vector<std::uint64_t>{0, 66, 133, 200, 266, 333, 400, 466}));
}


// Every name in the directory, recursively, with "/" after directories.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.insert(e.path().lexically_relative(dir).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
  return names;
}

void write_text(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST_F(ExportTest, PathWithNulByteIsRefusedAndTouchesNothing) {
  write_text(path("a"), "keep");
  const std::string gif = path("a") + std::string(1, '\0') + "b.gif";
  const std::string png = path("a") + std::string(1, '\0') + "b.png";
  const auto frames = std::vector<RgbaFrame>{source::synthesize_snapshot_frame()};
  const std::string gif_error = "Failed to create output file " + gif + ": the path contains a NUL byte";
  EXPECT_EQ(export_gif(frames, 66, gif).error(), gif_error);
  EXPECT_EQ(render_recording(recording_with_clicks(2), theme::CanvasTheme::CyberNeon, [](std::size_t) { return 1.0f; }, gif)
                .error(),
            gif_error);
  EXPECT_EQ(encode::save_image(frames[0], png).error(), "Failed to save image " + png + ": the path contains a NUL byte");
  EXPECT_EQ(render_snapshot(theme::CanvasTheme::CyberNeon, gif).error(),
            "Failed to save image " + gif + ": the path contains a NUL byte");
  EXPECT_EQ(testing::read_file(path("a")), "keep");
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"a"}));
}

// Writes fail past `bytes` (EFBIG, SIGXFSZ ignored) while the guard lives, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(ExportTest, FailedWriteLeavesThePreviousFileAndNoTemporary) {
  const RgbaFrame snapshot = compose_snapshot(theme::CanvasTheme::TokyoDark);
  RgbaFrame huge;
  huge.width = 70000;
  huge.height = 1;
  huge.pixels.resize(70000 * 4, 255);
  struct Case {
    std::string name;
    std::function<base::Outcome<std::uint64_t>(const std::string&)> write;
    std::string error_prefix;
  } cases[] = {
      // The first frame is encoded and written before the second one fails.
      {"frames.gif", [&](const std::string& p) { return export_gif({snapshot, huge}, 66, p); },
       "Failed to encode GIF frame: "},
      {"full.gif",
       [&](const std::string& p) {
         FileSizeLimit limit(4096);
         return export_gif({snapshot, snapshot}, 66, p);
       },
       "Failed to encode GIF frame: "},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const char* still : {"full.png", "full.jpg", "full.bmp", "still.gif"}) {
    all.push_back({still,
                   [&](const std::string& p) {
                     FileSizeLimit limit(4096);
                     return encode::save_image(snapshot, p);
                   },
                   "Failed to save image " + path(still) + ": "});
  }
  for (const auto& c : all) {
    const std::string previous = "previous content of " + c.name;
    write_text(path(c.name), previous);
    const auto r = c.write(path(c.name));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    EXPECT_EQ(testing::read_file(path(c.name)), previous) << c.name;
    EXPECT_EQ(listing(dir_).count(c.name), 1u);
  }
  std::set<std::string> expected;
  for (const auto& c : all) expected.insert(c.name);
  EXPECT_EQ(listing(dir_), expected);
}

TEST_F(ExportTest, ReplacedFilesKeepModeAndLinksNewFilesFollowTheUmask) {
  const RgbaFrame snapshot = compose_snapshot(theme::CanvasTheme::CyberNeon);
  const mode_t old_umask = ::umask(027);
  const auto fresh = encode::save_image(snapshot, path("fresh.png"));
  ::umask(old_umask);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(fs::status(path("fresh.png")).permissions(), fs::perms(0640));

  write_text(path("private.png"), "old");
  fs::permissions(path("private.png"), fs::perms(0604));
  ASSERT_TRUE(encode::save_image(snapshot, path("private.png")).has_value());
  EXPECT_EQ(fs::status(path("private.png")).permissions(), fs::perms(0604));
  EXPECT_EQ(testing::read_file(path("private.png")).substr(0, 4), "\x89PNG");

  // A link to a file stays a link and the file it names is replaced; one that leads nowhere
  // creates nothing.
  fs::create_directory(path("real"));
  write_text(path("real/target.gif"), "old");
  fs::create_symlink("real/target.gif", path("link.gif"));
  fs::create_symlink(path("real/new.gif"), path("dangling.gif"));
  const auto r = export_gif({snapshot}, 66, path("link.gif"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(fs::is_symlink(path("link.gif")));
  EXPECT_EQ(r.value(), fs::file_size(path("link.gif")));
  EXPECT_EQ(decode_gif(path("link.gif")).frames.size(), 1u);
  const auto dangling = export_gif({snapshot}, 66, path("dangling.gif"));
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error(), "Failed to create output file " + path("dangling.gif") +
                                  ": the path is a symbolic link to " + path("real/new.gif") +
                                  ", which does not exist; no file is created through a link");
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"fresh.png", "private.png", "real/", "real/target.gif",
                                                  "link.gif", "dangling.gif"}));
}

TEST_F(ExportTest, FifoIsWrittenInPlace) {
  const std::string fifo = path("pipe.gif");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = testing::read_file(fifo); });
  // The writer does not wait for a reader: it is tried until the reader's open is there.
  base::Outcome<std::uint64_t> r = base::unexpected("not tried");
  for (int attempt = 0; attempt < 500; ++attempt) {
    r = export_gif({source::synthesize_snapshot_frame()}, 66, fifo);
    if (r.has_value() || r.error().find("nothing is reading from it") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!r.has_value()) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the reader end
  reader.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(fs::is_fifo(fifo));
  ASSERT_GT(received.size(), 6u);
  EXPECT_EQ(received.substr(0, 6), "GIF89a");
  EXPECT_EQ(received.back(), ';');
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"pipe.gif"}));
}

// The resolution that keeps HUD outputs inside their directory, through openat2 and through
// the component walk that older kernels get.
TEST_F(ExportTest, BeneathOptionRefusesLinksAndEscapes) {
  const testing::TempDir outside_dir;
  const std::string& outside = outside_dir.path();
  write_text(outside + "/victim.txt", "precious");
  fs::create_directory(path("work"));
  fs::create_directory(path("work/sub"));
  fs::create_symlink(outside + "/victim.txt", path("work/file_link.gif"));
  fs::create_symlink(outside, path("work/dir_link"));
  fs::create_symlink(outside + "/new.gif", path("work/dangling.gif"));
  fs::create_symlink("sub", path("work/inner_link"));
  platform::OutputOptions beneath;
  beneath.beneath = path("work");
  const auto frames = std::vector<RgbaFrame>{source::synthesize_snapshot_frame()};
  struct Case {
    std::string path;
    std::string reason;  // empty: written
  } cases[] = {
      {"file_link.gif", "symbolic link"},
      {"dir_link/x.gif", "symbolic link"},
      {"dangling.gif", "symbolic link"},
      {"inner_link/x.gif", "symbolic link"},  // even one that stays inside
      {"../escape.gif", "outside"},
      {"sub/../../escape.gif", "outside"},
      {outside + "/abs.gif", "outside"},
      {"missing/x.gif", "No such file or directory"},
      {"ok.gif", ""},
      {"sub/ok.gif", ""},
  };
  for (const bool walk : {false, true}) {
    platform::force_component_walk(walk);
    for (const auto& c : cases) {
      const auto r = export_gif(frames, 66, c.path, beneath);
      if (c.reason.empty()) {
        ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
        EXPECT_EQ(decode_gif(path("work/" + c.path)).frames.size(), 1u);
      } else {
        ASSERT_FALSE(r.has_value()) << c.path << " (walk " << walk << ")";
        EXPECT_EQ(r.error().rfind("Failed to create output file " + c.path + ": ", 0), 0u) << r.error();
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error() << " (walk " << walk << ")";
      }
    }
  }
  platform::force_component_walk(false);
  EXPECT_EQ(testing::read_file(outside + "/victim.txt"), "precious");
  EXPECT_EQ(listing(outside), (std::set<std::string>{"victim.txt"}));
  EXPECT_TRUE(fs::is_symlink(path("work/file_link.gif")));
  EXPECT_FALSE(fs::exists(path("escape.gif")));
}

}  // namespace
}  // namespace velmora::studio
