#include "encode/gif_animation.hpp"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/gif_reader.hpp"

namespace velmora::encode {
namespace {

namespace fs = std::filesystem;
using base::RgbaFrame;
using Bytes = std::vector<std::uint8_t>;

// ---- decoding and composing as a viewer does -----------------------------------------------------------

struct Shown {
  int left = 0, top = 0, width = 0, height = 0;
  int delay = -1;
  int disposal = -1;
  int transparent = NO_TRANSPARENT_COLOR;
  Bytes canvas;  // RGBA of the whole screen once this frame is drawn
};

struct Animation {
  bool ok = false;
  int width = 0, height = 0;
  bool loops_forever = false;
  std::vector<Shown> frames;
};

// Draws every image over what is shown (the only disposal the writer uses; any other is recorded and
// fails the checks on `disposal`), skipping transparent pixels.
Animation decode_and_compose(const std::string& path) {
  Animation out;
  const testing::DecodedGif gif = testing::decode_gif(path);
  if (!gif.ok) return out;
  out.width = gif.width;
  out.height = gif.height;
  out.loops_forever = gif.loops_forever;
  const auto screens = testing::composed_screens(gif);
  for (std::size_t i = 0; i < gif.frames.size(); ++i) {
    const testing::DecodedGif::Frame& d = gif.frames[i];
    out.frames.push_back(Shown{d.left, d.top, d.width, d.height, d.delay, d.disposal, d.transparent, screens[i]});
  }
  out.ok = true;
  return out;
}

// Start of frame k in hundredths, computed apart from the writer: k * 100 / fps, halves rounded up.
long expected_start(long k, long fps) { return std::lround(static_cast<double>(k) * 100.0 / fps); }

// What is on screen at the start of each input frame, by walking the written frames' delays.
std::vector<const Bytes*> shown_at_frame_starts(const Animation& gif, long frames, long fps) {
  std::vector<const Bytes*> out;
  long written_start = 0;
  std::size_t j = 0;
  for (long k = 0; k < frames; ++k) {
    const long t = expected_start(k, fps);
    while (j + 1 < gif.frames.size() && written_start + gif.frames[j].delay <= t) {
      written_start += gif.frames[j].delay;
      ++j;
    }
    out.push_back(j < gif.frames.size() ? &gif.frames[j].canvas : nullptr);
  }
  return out;
}

bool same_rgb(const Bytes& shown, const RgbaFrame& frame) {
  if (shown.size() != frame.pixels.size()) return false;
  for (std::size_t i = 0; i < shown.size(); i += 4)
    if (shown[i] != frame.pixels[i] || shown[i + 1] != frame.pixels[i + 1] || shown[i + 2] != frame.pixels[i + 2])
      return false;
  return true;
}

double psnr_rgb(const Bytes& shown, const RgbaFrame& frame) {
  double sse = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < shown.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<double>(shown[i + c]) - frame.pixels[i + c];
      sse += d * d;
      ++n;
    }
  }
  if (sse == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sse / static_cast<double>(n)));
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- screen-like content -------------------------------------------------------------------------------

void fill(RgbaFrame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
          std::array<std::uint8_t, 3> c) {
  for (std::uint32_t y = y0; y < std::min(y0 + h, f.height); ++y)
    for (std::uint32_t x = x0; x < std::min(x0 + w, f.width); ++x) {
      std::uint8_t* p = f.at(x, y);
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
}

// A desktop of a few flat colours: a window with a title bar and a text area whose glyph-like pattern
// depends on `text`, and a two-colour cursor square at (cx, cy).
RgbaFrame desktop(std::uint32_t w, std::uint32_t h, std::uint32_t cx, std::uint32_t cy, unsigned text) {
  RgbaFrame f(w, h);
  fill(f, 0, 0, w, h, {40, 70, 110});
  fill(f, w / 8, h / 8, w * 3 / 4, h * 3 / 4, {235, 235, 230});
  fill(f, w / 8, h / 8, w * 3 / 4, 10, {60, 60, 70});
  std::mt19937 rng(text);
  for (std::uint32_t y = h / 8 + 16; y + 6 < h * 7 / 8; y += 9)
    for (std::uint32_t x = w / 8 + 4; x + 4 < w * 7 / 8; x += 5)
      if (rng() % 3 != 0) fill(f, x, y, 3 + rng() % 2, 5, rng() % 5 == 0 ? std::array<std::uint8_t, 3>{180, 30, 30}
                                                                         : std::array<std::uint8_t, 3>{20, 20, 20});
  fill(f, cx, cy, 8, 8, {255, 255, 255});
  fill(f, cx + 2, cy + 2, 4, 4, {0, 0, 0});
  return f;
}

// More than 256 colours, as on a real screen: a wallpaper shading from top to bottom, a window with
// anti-aliased (blended) glyphs and a shaded button at (bx, by).
RgbaFrame shaded_desktop(std::uint32_t w, std::uint32_t h, std::uint32_t bx, std::uint32_t by,
                         unsigned seed = 3) {
  RgbaFrame f(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    fill(f, 0, y, w, 1, {static_cast<std::uint8_t>(30 + y * 100 / h), static_cast<std::uint8_t>(60 + y * 60 / h),
                         static_cast<std::uint8_t>(120 + y * 80 / h)});
  fill(f, w / 8, h / 8, w * 3 / 4, h * 3 / 4, {235, 235, 230});
  std::mt19937 rng(seed);
  for (std::uint32_t y = h / 8 + 6; y + 6 < h * 7 / 8; y += 9)
    for (std::uint32_t x = w / 8 + 4; x + 4 < w * 7 / 8; x += 5) {
      if (rng() % 3 == 0) continue;
      const std::array<std::uint8_t, 3> ink = rng() % 4 == 0 ? std::array<std::uint8_t, 3>{30, 60, 200}
                                                             : std::array<std::uint8_t, 3>{20, 20, 20};
      for (std::uint32_t gy = 0; gy < 6; ++gy)
        for (std::uint32_t gx = 0; gx < 4; ++gx) {
          const unsigned cover = rng() % 256;  // edge coverage of the glyph's pixels
          std::uint8_t* p = f.at(x + gx, y + gy);
          for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((ink[c] * cover + p[c] * (255 - cover)) / 255);
        }
    }
  for (std::uint32_t y = 0; y < 24; ++y)
    fill(f, bx, by + y, 40, 1, {static_cast<std::uint8_t>(220 - y * 4), static_cast<std::uint8_t>(120 - y * 2), 60});
  return f;
}

std::size_t colour_count(const RgbaFrame& f) {
  std::vector<std::uint32_t> keys;
  for (std::size_t i = 0; i < f.pixels.size(); i += 4)
    keys.push_back(f.pixels[i] | f.pixels[i + 1] << 8 | f.pixels[i + 2] << 16);
  std::sort(keys.begin(), keys.end());
  return static_cast<std::size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

class GifAnimationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("velmora-gif-anim-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static base::Outcome<std::uint64_t> write(const std::string& path, const std::vector<RgbaFrame>& frames,
                                            std::uint32_t fps = 15, std::uint32_t quality = kGifDefaultQuality) {
    GifAnimationWriter writer;
    GifAnimationOptions options;
    options.fps = fps;
    options.quality = quality;
    if (auto s = writer.open(path, options); !s.has_value()) return base::unexpected(s.error());
    for (const auto& f : frames)
      if (auto s = writer.add_frame(f); !s.has_value()) return base::unexpected(s.error());
    return writer.finish();
  }

  fs::path dir_;
};

// A recording with a moving cursor, pauses (runs of identical frames) and text that changes every few
// frames, as a viewer shows it at every frame's start time.
std::vector<RgbaFrame> screen_session(std::uint32_t w, std::uint32_t h, int count) {
  std::vector<RgbaFrame> frames;
  for (int i = 0; i < count; ++i) {
    const int moving = (i % 10 < 6) ? i : i - i % 10 + 6;  // the cursor rests for four frames in ten
    // Halfway through, the cursor jumps from the left edge to the right.
    const std::uint32_t step = static_cast<std::uint32_t>(moving) % 20;
    const std::uint32_t cx = i < count / 2 ? 4 + step : w - 16 - step;
    const std::uint32_t cy = 30 + static_cast<std::uint32_t>(moving) % (h - 40);
    frames.push_back(desktop(w, h, cx, cy, static_cast<unsigned>(i / 4)));
  }
  return frames;
}

TEST_F(GifAnimationTest, ViewerShowsEveryRecordedFrameExactly) {
  const auto frames = screen_session(160, 120, 30);
  const auto size = write(path("session.gif"), frames);
  ASSERT_TRUE(size.has_value()) << size.error();
  EXPECT_EQ(size.value(), fs::file_size(path("session.gif")));

  const Animation gif = decode_and_compose(path("session.gif"));
  ASSERT_TRUE(gif.ok);
  EXPECT_EQ(gif.width, 160);
  EXPECT_EQ(gif.height, 120);
  std::size_t runs = 1;
  for (std::size_t i = 1; i < frames.size(); ++i) runs += frames[i].pixels != frames[i - 1].pixels;
  EXPECT_EQ(gif.frames.size(), runs);
  const auto shown = shown_at_frame_starts(gif, static_cast<long>(frames.size()), 15);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    ASSERT_NE(shown[k], nullptr) << k;
    EXPECT_TRUE(same_rgb(*shown[k], frames[k])) << "frame " << k;
  }
  bool partial = false, transparent = false;
  for (std::size_t i = 0; i < gif.frames.size(); ++i) {
    EXPECT_EQ(gif.frames[i].disposal, DISPOSE_DO_NOT) << i;
    partial |= gif.frames[i].width * gif.frames[i].height < 160 * 120;
    transparent |= gif.frames[i].transparent != NO_TRANSPARENT_COLOR;
  }
  EXPECT_TRUE(partial);
  EXPECT_TRUE(transparent);  // where the cursor jumps, all between its old and new place stays
}

TEST_F(GifAnimationTest, RandomEditsComposeExactly) {
  // Rectangles of colours from a set of 200 painted over one another, with pauses: whatever mix of
  // rectangle sizes and transparent or opaque frames results, the viewer shows every frame as recorded.
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto colour = [&] {
      const unsigned c = rng() % 200;
      return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c * 3),
                                         static_cast<std::uint8_t>(255 - c)};
    };
    std::vector<RgbaFrame> frames{RgbaFrame(64, 48)};
    fill(frames[0], 0, 0, 64, 48, colour());
    for (int i = 1; i < 40; ++i) {
      RgbaFrame next = frames.back();
      const unsigned edits = rng() % 4;  // none: a pause
      for (unsigned e = 0; e < edits; ++e) {
        const std::uint32_t x = rng() % 64, y = rng() % 48;
        fill(next, x, y, 1 + rng() % 30, 1 + rng() % 20, colour());
      }
      frames.push_back(std::move(next));
    }
    const std::string file = path("random" + std::to_string(seed) + ".gif");
    // At the top quality, where a change its own palette draws exactly is drawn exactly.
    ASSERT_TRUE(write(file, frames, 30, kGifMaxQuality).has_value());
    const Animation gif = decode_and_compose(file);
    ASSERT_TRUE(gif.ok);
    const auto shown = shown_at_frame_starts(gif, static_cast<long>(frames.size()), 30);
    for (std::size_t k = 0; k < frames.size(); ++k) {
      ASSERT_NE(shown[k], nullptr);
      EXPECT_TRUE(same_rgb(*shown[k], frames[k])) << "frame " << k;
    }
  }
}

TEST_F(GifAnimationTest, LargeChangesFromOneReusedBufferComposeExactly) {
  // Frames are handed over from one buffer that the caller scribbles over as soon as add_frame returns,
  // while the writer is still coding them; the changes span rectangles large enough to code their opaque
  // and transparent forms at the same time, and both forms get chosen.
  constexpr std::uint32_t w = 480, h = 270;
  std::mt19937 rng(11);
  auto colour = [&] {
    const unsigned c = rng() % 200;
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c * 7),
                                       static_cast<std::uint8_t>(255 - c)};
  };
  std::vector<RgbaFrame> frames{RgbaFrame(w, h)};
  fill(frames[0], 0, 0, w, h, colour());
  for (int i = 1; i < 24; ++i) {
    RgbaFrame next = frames.back();
    if (i % 2 == 1) {
      fill(next, rng() % 40, rng() % 30, 300 + rng() % 140, 200 + rng() % 40, colour());  // one large area
    } else if (i % 6 != 0) {
      for (int e = 0; e < 2; ++e) fill(next, e * 440 + rng() % 20, rng() % 20 + e * 220, 20, 20, colour());
    }  // else a pause
    frames.push_back(std::move(next));
  }

  GifAnimationWriter writer;
  ASSERT_TRUE(writer.open(path("reused.gif")).has_value());
  RgbaFrame buffer(w, h);
  for (const RgbaFrame& f : frames) {
    buffer.pixels = f.pixels;
    ASSERT_TRUE(writer.add_frame(buffer).has_value());
    std::fill(buffer.pixels.begin(), buffer.pixels.end(), std::uint8_t{0x5A});
  }
  ASSERT_TRUE(writer.finish().has_value());

  const Animation gif = decode_and_compose(path("reused.gif"));
  ASSERT_TRUE(gif.ok);
  const auto shown = shown_at_frame_starts(gif, static_cast<long>(frames.size()), 15);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    ASSERT_NE(shown[k], nullptr);
    EXPECT_TRUE(same_rgb(*shown[k], frames[k])) << "frame " << k;
  }
  bool large_opaque = false, large_transparent = false;
  for (std::size_t i = 1; i < gif.frames.size(); ++i) {
    if (gif.frames[i].width * gif.frames[i].height < 64 * 1024) continue;
    (gif.frames[i].transparent == NO_TRANSPARENT_COLOR ? large_opaque : large_transparent) = true;
  }
  EXPECT_TRUE(large_opaque);
  EXPECT_TRUE(large_transparent);
}

TEST_F(GifAnimationTest, FileStructure) {
  const auto frames = screen_session(64, 48, 6);
  ASSERT_TRUE(write(path("s.gif"), frames).has_value());
  const Bytes bytes = read_file(path("s.gif"));
  ASSERT_GT(bytes.size(), 40u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF89a");
  EXPECT_EQ(bytes[6] | bytes[7] << 8, 64);
  EXPECT_EQ(bytes[8] | bytes[9] << 8, 48);
  // A global table, of a power of two of entries, right after the screen descriptor; then the loop block.
  ASSERT_EQ(bytes[10] & 0x80, 0x80);
  const std::size_t table_bytes = std::size_t{3} << ((bytes[10] & 7) + 1);
  const Bytes loop = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
  ASSERT_GT(bytes.size(), 13 + table_bytes + 19);
  EXPECT_EQ(Bytes(bytes.begin() + 13 + static_cast<long>(table_bytes),
                  bytes.begin() + 13 + static_cast<long>(table_bytes) + 19),
            loop);
  // The first frame is drawn with the global table, not a table of its own.
  const std::size_t descriptor = 13 + table_bytes + 19 + 8;  // after its graphic control block
  ASSERT_EQ(bytes[descriptor], 0x2C);
  EXPECT_EQ(bytes[descriptor + 9] & 0x80, 0);
  EXPECT_EQ(bytes.back(), 0x3B);

  const Animation gif = decode_and_compose(path("s.gif"));
  ASSERT_TRUE(gif.ok);
  EXPECT_TRUE(gif.loops_forever);
  ASSERT_FALSE(gif.frames.empty());
  const Shown& first = gif.frames.front();
  EXPECT_EQ(first.left, 0);
  EXPECT_EQ(first.top, 0);
  EXPECT_EQ(first.width, 64);
  EXPECT_EQ(first.height, 48);
  EXPECT_EQ(first.transparent, NO_TRANSPARENT_COLOR);
}

TEST_F(GifAnimationTest, DelaysFollowRoundedFrameStarts) {
  struct Case {
    std::uint32_t fps;
    std::vector<int> first_delays;
  };
  const std::vector<Case> cases = {
      {15, {7, 6, 7, 7, 6, 7}}, {30, {3, 4, 3, 3, 4, 3}}, {60, {2, 1, 2, 2, 1, 2}},
      {1, {100, 100}},          {24, {4, 4, 5, 4, 4}},    {7, {14, 15, 14, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fps " << c.fps);
    const int count = 40;
    std::vector<RgbaFrame> frames;  // every frame differs from the one before
    for (int i = 0; i < count; ++i) frames.push_back(desktop(48, 40, static_cast<std::uint32_t>(i % 30), 4, 1));
    const std::string file = path("delays" + std::to_string(c.fps) + ".gif");
    ASSERT_TRUE(write(file, frames, c.fps).has_value());
    const Animation gif = decode_and_compose(file);
    ASSERT_TRUE(gif.ok);
    ASSERT_EQ(gif.frames.size(), static_cast<std::size_t>(count));
    long total = 0;
    for (int k = 0; k < count; ++k) {
      EXPECT_EQ(gif.frames[k].delay, expected_start(k + 1, c.fps) - expected_start(k, c.fps)) << k;
      if (static_cast<std::size_t>(k) < c.first_delays.size()) {
        EXPECT_EQ(gif.frames[k].delay, c.first_delays[k]) << k;
      }
      total += gif.frames[k].delay;
    }
    EXPECT_EQ(total, expected_start(count, c.fps));
  }
}

TEST_F(GifAnimationTest, IdenticalFramesMergeIntoOneWithTheirDelaysSummed) {
  const RgbaFrame a = desktop(64, 48, 5, 5, 1), b = desktop(64, 48, 30, 20, 1), c = desktop(64, 48, 30, 20, 2);
  RgbaFrame a_other_alpha = a;  // GIF shows no alpha, so this is the same picture
  for (std::size_t i = 3; i < a_other_alpha.pixels.size(); i += 4) a_other_alpha.pixels[i] = 7;
  const std::vector<RgbaFrame> frames = {a, a_other_alpha, a, b, b, c, c, c, c};
  ASSERT_TRUE(write(path("m.gif"), frames, 15).has_value());
  const Animation gif = decode_and_compose(path("m.gif"));
  ASSERT_TRUE(gif.ok);
  ASSERT_EQ(gif.frames.size(), 3u);
  EXPECT_EQ(gif.frames[0].delay, expected_start(3, 15));
  EXPECT_EQ(gif.frames[1].delay, expected_start(5, 15) - expected_start(3, 15));
  EXPECT_EQ(gif.frames[2].delay, expected_start(9, 15) - expected_start(5, 15));
  EXPECT_TRUE(same_rgb(gif.frames[0].canvas, a));
  EXPECT_TRUE(same_rgb(gif.frames[1].canvas, b));
  EXPECT_TRUE(same_rgb(gif.frames[2].canvas, c));

  // A recording that never changes is one frame lasting all of it.
  ASSERT_TRUE(write(path("still.gif"), std::vector<RgbaFrame>(10, a), 30).has_value());
  const Animation still = decode_and_compose(path("still.gif"));
  ASSERT_EQ(still.frames.size(), 1u);
  EXPECT_EQ(still.frames[0].delay, expected_start(10, 30));
}

TEST_F(GifAnimationTest, StillLongerThanTheDelayFieldKeepsItsDuration) {
  // 700 s at 1 fps: 70000 hundredths, more than the 16-bit delay field holds.
  const RgbaFrame a = desktop(16, 16, 1, 1, 1), b = desktop(16, 16, 6, 6, 1);
  GifAnimationWriter writer;
  GifAnimationOptions options;
  options.fps = 1;
  ASSERT_TRUE(writer.open(path("long.gif"), options).has_value());
  for (int i = 0; i < 700; ++i) ASSERT_TRUE(writer.add_frame(a).has_value());
  ASSERT_TRUE(writer.add_frame(b).has_value());
  ASSERT_TRUE(writer.finish().has_value());
  const Animation gif = decode_and_compose(path("long.gif"));
  ASSERT_TRUE(gif.ok);
  ASSERT_GE(gif.frames.size(), 3u);
  long total = 0;
  for (const auto& f : gif.frames) total += f.delay;
  EXPECT_EQ(total, 70100);
  const auto shown = shown_at_frame_starts(gif, 701, 1);
  EXPECT_TRUE(same_rgb(*shown[0], a));
  EXPECT_TRUE(same_rgb(*shown[699], a));
  EXPECT_TRUE(same_rgb(*shown[700], b));
  EXPECT_EQ(gif.frames.back().delay, 100);
}

TEST_F(GifAnimationTest, SmallChangeStoresOnlyItsRectangle) {
  const RgbaFrame a = desktop(320, 200, 10, 10, 1);
  RgbaFrame b = a;
  fill(b, 100, 50, 4, 1, {1, 2, 3});
  fill(b, 101, 52, 3, 1, {1, 2, 3});  // a change spanning x 100..103, y 50..52
  // At the top quality: a colour the first frame lacks, and the change is drawn exactly.
  ASSERT_TRUE(write(path("r.gif"), {a, b}, 15, kGifMaxQuality).has_value());
  const Animation gif = decode_and_compose(path("r.gif"));
  ASSERT_TRUE(gif.ok);
  ASSERT_EQ(gif.frames.size(), 2u);
  EXPECT_EQ(gif.frames[1].left, 100);
  EXPECT_EQ(gif.frames[1].top, 50);
  EXPECT_EQ(gif.frames[1].width, 4);
  EXPECT_EQ(gif.frames[1].height, 3);
  EXPECT_TRUE(same_rgb(gif.frames[1].canvas, b));
}

// Whether each image of a GIF file has a colour table of its own, from the blocks as written.
std::vector<bool> local_tables(const Bytes& d) {
  std::vector<bool> out;
  std::size_t i = 13;
  if (d.size() < i) return out;
  if (d[10] & 0x80) i += std::size_t{3} << ((d[10] & 7) + 1);
  auto skip_sub_blocks = [&] {
    while (i < d.size() && d[i] != 0) i += d[i] + 1u;
    ++i;
  };
  while (i < d.size() && d[i] != 0x3B) {
    if (d[i] == 0x21) {
      i += 2;
      skip_sub_blocks();
    } else if (d[i] == 0x2C && i + 10 < d.size()) {
      const std::uint8_t flags = d[i + 9];
      out.push_back((flags & 0x80) != 0);
      i += 10;
      if (flags & 0x80) i += std::size_t{3} << ((flags & 7) + 1);
      ++i;  // LZW minimum code size
      skip_sub_blocks();
    } else {
      return {};
    }
  }
  return out;
}

TEST_F(GifAnimationTest, ChangesTheGlobalTableDrawsCloselyEnoughSaveTheirOwnTable) {
  // The first frame's palette is the global table. A change in one of its colours, or within a few levels of
  // one, is drawn with it; a colour far from all of them gets a table of its own and stays exact, and so does
  // a near one at the top quality.
  const RgbaFrame a = desktop(320, 200, 10, 10, 1);
  struct Case {
    const char* name;
    std::array<std::uint8_t, 3> colour;
    std::uint32_t quality;
    bool own_table;
    int max_error;  // per channel, in the changed pixels
  };
  const Case cases[] = {
      {"a colour of the first frame", {60, 60, 70}, kGifDefaultQuality, false, 0},
      {"a level or two from one", {41, 71, 112}, kGifDefaultQuality, false, 2},
      {"far from all of them", {250, 20, 200}, kGifDefaultQuality, true, 0},
      {"near one, at the top quality", {41, 71, 112}, kGifMaxQuality, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaFrame b = a;
    fill(b, 150, 90, 24, 12, c.colour);
    const std::string file = path("global.gif");
    ASSERT_TRUE(write(file, {a, b}, 15, c.quality).has_value());
    const std::vector<bool> tables = local_tables(read_file(file));
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_FALSE(tables[0]);  // the first frame: the global table is its palette
    EXPECT_EQ(tables[1], c.own_table);
    const Animation gif = decode_and_compose(file);
    ASSERT_TRUE(gif.ok);
    ASSERT_EQ(gif.frames.size(), 2u);
    int worst = 0;
    for (std::size_t i = 0; i < b.pixels.size(); i += 4)
      for (int ch = 0; ch < 3; ++ch)
        worst = std::max(worst, std::abs(gif.frames[1].canvas[i + ch] - b.pixels[i + ch]));
    EXPECT_LE(worst, c.max_error);
  }
}

TEST_F(GifAnimationTest, TransparencyOnlyWhereItMakesTheFrameSmaller) {
  constexpr std::uint32_t w = 200, h = 150;
  std::mt19937 rng(5);
  RgbaFrame noise(w, h);
  for (std::size_t i = 0; i < noise.pixels.size(); i += 4) {
    const std::uint8_t v = static_cast<std::uint8_t>(rng() % 200);
    noise.pixels[i] = v;
    noise.pixels[i + 1] = static_cast<std::uint8_t>(255 - v);
    noise.pixels[i + 2] = 40;
    noise.pixels[i + 3] = 255;
  }
  // Two far-apart dots change: their rectangle is nearly all unchanged noise, which transparency skips.
  RgbaFrame dots = noise;
  fill(dots, 1, 1, 1, 1, {255, 0, 0});
  fill(dots, w - 2, h - 2, 1, 1, {255, 0, 0});
  // The noise is covered with one flat colour it already holds in places: as a flat area the rectangle
  // codes to almost nothing, while marking the old places transparent would scatter a second index.
  RgbaFrame flat = noise;
  fill(flat, 0, 0, w, h, {noise.pixels[0], noise.pixels[1], noise.pixels[2]});

  ASSERT_TRUE(write(path("base.gif"), {noise}).has_value());
  ASSERT_TRUE(write(path("dots.gif"), {noise, dots}).has_value());
  ASSERT_TRUE(write(path("flat.gif"), {noise, flat}).has_value());
  const auto base = fs::file_size(path("base.gif"));

  const Animation with_dots = decode_and_compose(path("dots.gif"));
  ASSERT_EQ(with_dots.frames.size(), 2u);
  EXPECT_EQ(with_dots.frames[1].width * with_dots.frames[1].height, static_cast<int>((w - 2) * (h - 2)));
  EXPECT_NE(with_dots.frames[1].transparent, NO_TRANSPARENT_COLOR);
  EXPECT_LT(fs::file_size(path("dots.gif")) - base, 600u);
  EXPECT_TRUE(same_rgb(with_dots.frames[1].canvas, dots));

  const Animation with_flat = decode_and_compose(path("flat.gif"));
  ASSERT_EQ(with_flat.frames.size(), 2u);
  EXPECT_EQ(with_flat.frames[1].transparent, NO_TRANSPARENT_COLOR);
  EXPECT_LT(fs::file_size(path("flat.gif")) - base, 600u);
  EXPECT_TRUE(same_rgb(with_flat.frames[1].canvas, flat));
}

TEST_F(GifAnimationTest, ManyColoursStayCloseAndFewColourChangesExact) {
  std::vector<RgbaFrame> frames;
  for (std::uint32_t i = 0; i < 8; ++i) frames.push_back(shaded_desktop(240, 160, 10 + 17 * i, 20 + 9 * i));
  ASSERT_GT(colour_count(frames[0]), 256u);
  // A flat, few-colour change over the gradient is drawn exactly.
  RgbaFrame label = frames.back();
  fill(label, 60, 100, 50, 12, {250, 250, 250});
  fill(label, 64, 103, 30, 5, {10, 10, 10});
  frames.push_back(label);
  ASSERT_TRUE(write(path("g.gif"), frames).has_value());
  const Animation gif = decode_and_compose(path("g.gif"));
  ASSERT_TRUE(gif.ok);
  ASSERT_EQ(gif.frames.size(), frames.size());
  for (std::size_t k = 0; k < frames.size(); ++k) EXPECT_GE(psnr_rgb(gif.frames[k].canvas, frames[k]), 40.0) << k;
  const Shown& last = gif.frames.back();
  EXPECT_EQ(last.left, 60);
  EXPECT_EQ(last.top, 100);
  for (std::uint32_t y = 100; y < 112; ++y)
    for (std::uint32_t x = 60; x < 110; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(last.canvas[(static_cast<std::size_t>(y) * 240 + x) * 4 + c], label.at(x, y)[c]) << x << "," << y;
}

TEST(GifQualityTest, SettingsMoveMonotonicallyFromFewEntriesAndLongRunsToEveryEntry) {
  struct Case {
    std::uint32_t quality;
    std::size_t colours;
    int tolerance;
  };
  for (const Case& c : std::vector<Case>{
           {0, 16, 24}, {1, 16, 24}, {25, 31, 12}, {50, 63, 0}, {80, 146, 0}, {100, 256, 0}, {500, 256, 0}}) {
    const GifQualitySettings s = gif_quality_settings(c.quality);
    EXPECT_EQ(s.reduced_colours, c.colours) << c.quality;
    EXPECT_EQ(s.run_tolerance, c.tolerance) << c.quality;
  }
  const GifQualitySettings def = gif_quality_settings(kGifDefaultQuality);
  EXPECT_EQ(def.reduced_colours, GifQualitySettings{}.reduced_colours);
  EXPECT_EQ(def.run_tolerance, GifQualitySettings{}.run_tolerance);
  EXPECT_EQ(def.first_colours, GifQualitySettings{}.first_colours);
  EXPECT_EQ(def.error_per_byte, GifQualitySettings{}.error_per_byte);
  EXPECT_EQ(def.farthest_global, GifQualitySettings{}.farthest_global);
  EXPECT_EQ(def.keep_exact, GifQualitySettings{}.keep_exact);
  // The first frame keeps every entry from the low qualities up; only the top keeps exact changes exact.
  EXPECT_EQ(gif_quality_settings(20).first_colours, 256u);
  EXPECT_LT(gif_quality_settings(1).first_colours, 256u);
  EXPECT_TRUE(gif_quality_settings(100).keep_exact);
  EXPECT_FALSE(gif_quality_settings(99).keep_exact);
  for (std::uint32_t q = 2; q <= 100; ++q) {
    const GifQualitySettings lower = gif_quality_settings(q - 1), s = gif_quality_settings(q);
    EXPECT_GE(s.reduced_colours, lower.reduced_colours) << q;
    EXPECT_LE(s.run_tolerance, lower.run_tolerance) << q;
    EXPECT_GE(s.first_colours, lower.first_colours) << q;
    // Higher qualities weigh error more against bytes and let the global table stray less.
    EXPECT_LT(s.error_per_byte, lower.error_per_byte) << q;
    EXPECT_LE(s.farthest_global, lower.farthest_global) << q;
  }
}

TEST_F(GifAnimationTest, HigherQualityIsCloserAndLargerOnFramesWithManyColours) {
  std::vector<RgbaFrame> frames;
  // Every frame brighter than the last, as in a fade: no later frame's colours lie near the first frame's
  // (the global table's), so each is drawn with a palette of its own, as large as the quality allows.
  for (std::uint32_t i = 0; i < 6; ++i) {
    RgbaFrame f = shaded_desktop(240, 160, 10 + 17 * i, 20 + 9 * i, 3 + i);
    for (std::size_t p = 0; p < f.pixels.size(); ++p)
      if (p % 4 != 3) f.pixels[p] = static_cast<std::uint8_t>(std::min(255u, f.pixels[p] * (10u + i) / 10u));
    frames.push_back(std::move(f));
  }
  ASSERT_GT(colour_count(frames[0]), 256u);
  auto write_at = [&](const std::string& name, std::optional<std::uint32_t> quality) {
    GifAnimationWriter writer;
    GifAnimationOptions options;
    if (quality) options.quality = *quality;
    EXPECT_TRUE(writer.open(path(name), options).has_value());
    for (const auto& f : frames) EXPECT_TRUE(writer.add_frame(f).has_value());
    EXPECT_TRUE(writer.finish().has_value());
    return read_file(path(name));
  };
  EXPECT_EQ(write_at("default.gif", std::nullopt), write_at("q80.gif", 80u));
  double last_psnr = 0;
  std::size_t last_size = 0;
  for (const std::uint32_t q : {1u, 35u, 80u, 100u}) {
    SCOPED_TRACE(q);
    // Appended piece by piece: GCC 12 reports a false overlap for "q" + to_string(q) + ".gif".
    std::string name = std::to_string(q);
    name += ".gif";
    const std::size_t size = write_at(name, q).size();
    const Animation gif = decode_and_compose(path(name));
    ASSERT_TRUE(gif.ok);
    ASSERT_EQ(gif.frames.size(), frames.size());
    double psnr = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) psnr += psnr_rgb(gif.frames[k].canvas, frames[k]);
    psnr /= static_cast<double>(frames.size());
    EXPECT_GT(psnr, last_psnr + 0.5);
    EXPECT_GT(size, last_size);
    last_psnr = psnr;
    last_size = size;
  }
}

TEST_F(GifAnimationTest, ReducedFrameReusesNearEntriesForLongerRuns) {
  // Flat bands with up to two levels of noise in every channel, as scaling leaves on a zoomed screen: far
  // more than 256 colours, so the frame is reduced. Pixels take their neighbours' entries when those lie
  // within a few levels, and the noise no longer scatters the indices. Only qualities below 50 lengthen runs.
  constexpr std::uint32_t w = 192, h = 128, band_count = 12;
  std::mt19937 rng(3);
  RgbaFrame noisy(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const int band = static_cast<int>(y * band_count / h);
      const int base[3] = {20 + band * 19, 230 - band * 13, 60 + band % 3 * 70};
      std::uint8_t* p = noisy.at(x, y);
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(base[c] + static_cast<int>(rng() % 3));
      p[3] = 255;
    }
  ASSERT_GT(colour_count(noisy), 256u);
  // The same again as the second frame (moved by one row, so all of it changes) codes the same way.
  RgbaFrame shifted(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(shifted.at(0, y), noisy.at(0, (y + 1) % h), static_cast<std::size_t>(w) * 4);
  ASSERT_TRUE(write(path("noisy.gif"), {noisy, shifted}, 15, 25u).has_value());
  const Animation gif = decode_and_compose(path("noisy.gif"));
  ASSERT_TRUE(gif.ok);
  ASSERT_EQ(gif.frames.size(), 2u);
  const RgbaFrame* recorded[] = {&noisy, &shifted};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    for (std::size_t i = 0; i < gif.frames[k].canvas.size(); i += 4)
      for (int c = 0; c < 3; ++c)
        ASSERT_LE(std::abs(gif.frames[k].canvas[i + c] - recorded[k]->pixels[i + c]), 5) << i / 4;
  }
  // Scattered indices would cost about a byte a pixel; runs of a few entries cost a small part of that.
  EXPECT_LT(fs::file_size(path("noisy.gif")), 2u * w * h / 8) << "bytes";
}

TEST_F(GifAnimationTest, ExactPaletteIsNotTradedForSmallerLossyTransparency) {
  // 256 colours in the changed pixels and no other in the rectangle: drawn opaque the frame is exact,
  // while a transparent index would leave room for only 255 of them.
  constexpr std::uint32_t w = 256, h = 64;
  auto colour = [](std::uint32_t i) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                       static_cast<std::uint8_t>(i * 7)};
  };
  std::mt19937 rng(9);
  RgbaFrame before(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) fill(before, x, y, 1, 1, y == 0 ? colour((x + 1) % 256) : colour(rng() % 256));
  RgbaFrame after = before;
  for (std::uint32_t x = 0; x < w; ++x) fill(after, x, 0, 1, 1, colour(x));
  // One more change at the far corner: the rectangle spans the whole picture, mostly unchanged noise.
  fill(after, 0, h - 1, 1, 1, colour(before.at(0, h - 1)[0] == 3 ? 4 : 3));
  ASSERT_TRUE(write(path("exact.gif"), {before, after}).has_value());
  const Animation gif = decode_and_compose(path("exact.gif"));
  ASSERT_EQ(gif.frames.size(), 2u);
  EXPECT_TRUE(same_rgb(gif.frames[0].canvas, before));
  EXPECT_TRUE(same_rgb(gif.frames[1].canvas, after));
}

TEST_F(GifAnimationTest, FfmpegComposesTheSameFrames) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  const auto frames = screen_session(96, 64, 20);
  ASSERT_TRUE(write(path("f.gif"), frames).has_value());
  const Animation gif = decode_and_compose(path("f.gif"));
  ASSERT_TRUE(gif.ok);
  const std::string command = "timeout 60 /usr/bin/ffmpeg -nostdin -v error -y -i '" + path("f.gif") +
                              "' -fps_mode passthrough -f rawvideo -pix_fmt rgba '" + path("f.rgba") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const Bytes raw = read_file(path("f.rgba"));
  const std::size_t frame_bytes = 96 * 64 * 4;
  ASSERT_EQ(raw.size(), gif.frames.size() * frame_bytes);
  for (std::size_t i = 0; i < gif.frames.size(); ++i) {
    RgbaFrame theirs(96, 64);
    std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(i * frame_bytes), frame_bytes, theirs.pixels.begin());
    EXPECT_TRUE(same_rgb(gif.frames[i].canvas, theirs)) << "frame " << i;
  }
}

TEST_F(GifAnimationTest, Errors) {
  const RgbaFrame a = desktop(32, 24, 1, 1, 1);
  {
    GifAnimationWriter writer;
    const std::string missing = path("missing/x.gif");
    const auto s = writer.open(missing);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "Failed to create output file " + missing + ": No such file or directory");
    EXPECT_EQ(writer.add_frame(a).error(), "Failed to encode GIF frame: the GIF file is not open");
    EXPECT_EQ(writer.finish().error(), "Failed to encode GIF frame: the GIF file is not open");
  }
  for (const std::uint32_t fps : {0u, 61u}) {
    GifAnimationWriter writer;
    GifAnimationOptions options;
    options.fps = fps;
    EXPECT_EQ(writer.open(path("fps.gif"), options).error(),
              "Failed to encode GIF frame: the frame rate must lie between 1 and 60 frames per second, not " +
                  std::to_string(fps));
    EXPECT_FALSE(fs::exists(path("fps.gif")));
  }
  for (const std::uint32_t quality : {0u, 101u}) {
    GifAnimationWriter writer;
    GifAnimationOptions options;
    options.quality = quality;
    EXPECT_EQ(writer.open(path("quality.gif"), options).error(),
              "Failed to encode GIF frame: the quality must lie between 1 and 100, not " + std::to_string(quality));
    EXPECT_FALSE(fs::exists(path("quality.gif")));
  }

  // Bad frames: the file is abandoned and whatever the path held stays.
  RgbaFrame short_buffer = a;
  short_buffer.pixels.pop_back();
  struct Case {
    RgbaFrame frame;
    std::string error;
  };
  const std::vector<Case> cases = {
      {desktop(40, 24, 1, 1, 1), "Failed to encode GIF frame: the frame is 40x24 but the animation is 32x24"},
      {short_buffer, "Failed to encode GIF frame: the frame holds 3071 bytes, not 3072 for 32x24 pixels"},
      {RgbaFrame(0, 0), "Failed to encode GIF frame: image has no pixels"},
      {RgbaFrame(70000, 1), "Failed to encode GIF frame: image dimensions exceed the GIF limit of 65535 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    { std::ofstream(path("kept.gif")) << "old"; }
    GifAnimationWriter writer;
    ASSERT_TRUE(writer.open(path("kept.gif")).has_value());
    ASSERT_TRUE(writer.add_frame(a).has_value());
    EXPECT_EQ(writer.add_frame(c.frame).error(), c.error);
    EXPECT_FALSE(writer.finish().has_value());
    EXPECT_EQ(read_file(path("kept.gif")), (Bytes{'o', 'l', 'd'}));
  }
  {
    GifAnimationWriter writer;
    ASSERT_TRUE(writer.open(path("empty.gif")).has_value());
    EXPECT_EQ(writer.finish().error(), "Failed to encode GIF frame: the animation has no frames");
    EXPECT_FALSE(fs::exists(path("empty.gif")));
  }
  if (fs::exists("/dev/full")) {
    GifAnimationWriter writer;
    ASSERT_TRUE(writer.open("/dev/full").has_value());
    ASSERT_TRUE(writer.add_frame(a).has_value());
    EXPECT_EQ(writer.finish().error(), "Failed to encode GIF frame: No space left on device");
  }
}

}  // namespace
}  // namespace velmora::encode
