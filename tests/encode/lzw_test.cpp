#include "encode/lzw.hpp"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "source/synthesis.hpp"
#include "encode/quantizer.hpp"
#include "studio/render.hpp"
#include "support/gif_reader.hpp"

namespace velmora::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- giflib as the reference -------------------------------------------------------------------------

int append_to_bytes(GifFileType* gif, const GifByteType* data, int len) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + len);
  return len;
}

// Skips a chain of sub-blocks starting at `pos`; returns the position after its terminator.
std::size_t skip_sub_blocks(const Bytes& gif, std::size_t pos) {
  while (pos < gif.size() && gif[pos] != 0) pos += 1 + gif[pos];
  return pos + 1;
}

// The image data (code size byte, sub-blocks, terminator) of the first image in a GIF file.
Bytes first_image_data(const Bytes& gif) {
  if (gif.size() < 13) return {};
  std::size_t pos = 13;
  if (gif[10] & 0x80) pos += 3u << ((gif[10] & 7) + 1);
  while (pos < gif.size()) {
    if (gif[pos] == 0x21) {
      pos = skip_sub_blocks(gif, pos + 2);
    } else if (gif[pos] == 0x2C && pos + 10 <= gif.size()) {
      const std::uint8_t flags = gif[pos + 9];
      pos += 10;
      if (flags & 0x80) pos += 3u << ((flags & 7) + 1);
      if (pos >= gif.size()) return {};
      const std::size_t end = skip_sub_blocks(gif, pos + 1);
      if (end > gif.size()) return {};
      return Bytes(gif.begin() + static_cast<std::ptrdiff_t>(pos),
                   gif.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      return {};
    }
  }
  return {};
}

// What giflib writes for `indices` as one image of width x height with a local palette of 2^code_size.
Bytes giflib_image_data(const Bytes& indices, int code_size, int width, int height) {
  Bytes file;
  int err = 0;
  GifFileType* gif = EGifOpen(&file, append_to_bytes, &err);
  if (!gif) return {};
  std::vector<GifColorType> colours(std::size_t{1} << code_size, GifColorType{0, 0, 0});
  ColorMapObject* map = GifMakeMapObject(1 << code_size, colours.data());
  Bytes pixels = indices;  // EGifPutLine takes a mutable line
  const bool ok = map && EGifPutScreenDesc(gif, width, height, 8, 0, nullptr) == GIF_OK &&
                  EGifPutImageDesc(gif, 0, 0, width, height, false, map) == GIF_OK &&
                  EGifPutLine(gif, pixels.data(), static_cast<int>(pixels.size())) == GIF_OK;
  GifFreeMapObject(map);
  EGifCloseFile(gif, &err);
  return ok ? first_image_data(file) : Bytes{};
}

// Wraps image data into a minimal GIF (one image, local grey palette) and decodes it with giflib.
bool decode_with_giflib(const Bytes& image_data, int code_size, int width, int height, Bytes& indices) {
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
  const auto put16 = [&gif](int v) {
    gif.push_back(static_cast<std::uint8_t>(v));
    gif.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  put16(width);
  put16(height);
  gif.insert(gif.end(), {0x70, 0, 0});  // no global palette
  gif.insert(gif.end(), {0x2C, 0, 0, 0, 0});
  put16(width);
  put16(height);
  gif.push_back(static_cast<std::uint8_t>(0x80 | (code_size - 1)));  // local palette of 2^code_size
  for (int c = 0; c < (1 << code_size); ++c) gif.insert(gif.end(), 3, static_cast<std::uint8_t>(c));
  gif.insert(gif.end(), image_data.begin(), image_data.end());
  gif.push_back(0x3B);

  const auto decoded = testing::decode_gif_bytes(gif);
  if (!decoded.ok || decoded.frames.size() != 1) return false;
  indices = decoded.frames[0].indices;
  return true;
}

// ---- inputs -------------------------------------------------------------------------------------------

Bytes noise(std::size_t n, int code_size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& v : out) v = static_cast<std::uint8_t>(rng() & ((1u << code_size) - 1));
  return out;
}

Bytes cycling(std::size_t n, int code_size) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % (1u << code_size));
  return out;
}

// Runs of random indices with random lengths: long enough to fill the table many times while inside runs.
Bytes random_runs(std::size_t n, int code_size, std::size_t max_run, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    const auto v = static_cast<std::uint8_t>(rng() & ((1u << code_size) - 1));
    out.insert(out.end(), std::min<std::size_t>(1 + rng() % max_run, n - out.size()), v);
  }
  return out;
}

// Screen-like content: flat areas, a few edges, some dithered noise, repeated rows.
Bytes screen_like(int width, int height) {
  std::mt19937 rng(7);
  Bytes out(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t v = static_cast<std::uint8_t>(((x / 37) + (y / 23)) % 6);
      if (x > width / 2 && y > height / 2) v = static_cast<std::uint8_t>(200 + (rng() % 40));
      if (y % 50 == 10 && x % 3 == 0) v = 255;
      out[static_cast<std::size_t>(y) * width + x] = v;
    }
  return out;
}

// The frames the benchmarks render (same recording, theme and halo rule), quantised as the GIF export does.
std::vector<encode::IndexedImage> benchmark_frames(std::initializer_list<std::size_t> which) {
  source::SyntheticRecording rec;
  rec.duration_ms = 3000;
  rec.frame_count = source::frame_count_for(rec.duration_ms);
  rec.clicks = {{0, 300.0f, 200.0f}, {900, 1000.0f, 600.0f}, {1800, 200.0f, 500.0f}};
  const studio::RecordingRenderer renderer(rec, theme::CanvasTheme::SunsetRose, [](std::size_t i) {
    return static_cast<float>(10 + 3 * (i % 10));
  });
  std::vector<encode::IndexedImage> out;
  for (std::size_t i : which) out.push_back(encode::quantize(renderer.compose(i)));
  return out;
}

struct Case {
  std::string name;
  Bytes indices;
  int code_size;
  int width;  // height = size / width
};

std::vector<Case> reference_cases() {
  std::vector<Case> cases = {
      {"one pixel, code size 2", Bytes{3}, 2, 1},
      {"one pixel, code size 8", Bytes{200}, 8, 1},
      {"two pixels", Bytes{1, 1}, 2, 2},
      {"constant run, code size 2", Bytes(640 * 480, 2), 2, 640},
      {"constant run, code size 8", Bytes(1280 * 720, 255), 8, 1280},
      {"all 256 values cycling", cycling(256 * 300, 8), 8, 256},
      {"4 values cycling", cycling(1000, 2), 2, 100},
      {"screen-like content", screen_like(1280, 720), 8, 1280},
  };
  for (int k = 2; k <= 8; ++k)
    cases.push_back({"noise, code size " + std::to_string(k), noise(50000, k, 100 + k), k, 500});
  cases.push_back({"random runs, code size 8", random_runs(1280 * 720, 8, 40, 11), 8, 1280});
  cases.push_back({"random runs, code size 2", random_runs(1280 * 720, 2, 300, 12), 2, 1280});
  cases.push_back({"random long runs, code size 5", random_runs(1280 * 720, 5, 5000, 13), 5, 1280});
  // Enough incompressible data to fill the 4096-code table many times over.
  cases.push_back({"long noise, code size 8", noise(1280 * 720, 8, 1), 8, 1280});
  cases.push_back({"long noise, code size 3", noise(1280 * 720, 3, 2), 3, 1280});
  return cases;
}

// ---- tests --------------------------------------------------------------------------------------------

TEST(LzwEncoder, MatchesGiflibByteForByte) {
  LzwEncoder encoder;  // one encoder for all cases: each call must start from a clean table
  for (const Case& c : reference_cases()) {
    SCOPED_TRACE(c.name);
    const int height = static_cast<int>(c.indices.size() / static_cast<std::size_t>(c.width));
    ASSERT_EQ(static_cast<std::size_t>(c.width) * height, c.indices.size());
    const Bytes expected = giflib_image_data(c.indices, c.code_size, c.width, height);
    ASSERT_FALSE(expected.empty());
    Bytes ours;
    encoder.append_image_data(c.indices, c.code_size, ours);
    ASSERT_EQ(ours.size(), expected.size());
    EXPECT_TRUE(ours == expected) << "first difference at byte "
                                  << std::mismatch(ours.begin(), ours.end(), expected.begin()).first -
                                         ours.begin();
  }
}

// Every length over the first table fills, at the smallest and the largest code size: the end of the stream
// falls on each code-width step (where end-of-information may go out one bit wider), on the exact end of a
// sub-block and right around the table reset, with the last codes on every bit position.
TEST(LzwEncoder, MatchesGiflibAtEveryLength) {
  struct Sweep {
    int code_size;
    std::size_t dense_up_to, total, sparse_step;
  };
  LzwEncoder encoder;
  Bytes ours;
  for (const Sweep& s : {Sweep{2, 3000, 16000, 3}, Sweep{8, 2000, 9000, 5}}) {
    const Bytes source = noise(s.total, s.code_size, 9);
    for (std::size_t n = 1; n <= source.size(); n += (n < s.dense_up_to ? 1 : s.sparse_step)) {
      const Bytes indices(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n));
      ours.clear();
      encoder.append_image_data(indices, s.code_size, ours);
      const Bytes expected = giflib_image_data(indices, s.code_size, static_cast<int>(n), 1);
      ASSERT_EQ(ours, expected) << "code size " << s.code_size << ", length " << n;
    }
  }
}

TEST(LzwEncoder, MatchesGiflibOnBenchmarkFrames) {
  LzwEncoder encoder;
  for (const encode::IndexedImage& image : benchmark_frames({0, 17, 44})) {
    const int k = lzw_min_code_size_for(image.palette.size());
    const Bytes expected =
        giflib_image_data(image.indices, k, static_cast<int>(image.width), static_cast<int>(image.height));
    ASSERT_FALSE(expected.empty());
    Bytes ours;
    encoder.append_image_data(image.indices, k, ours);
    EXPECT_TRUE(ours == expected) << "palette of " << image.palette.size() << ", " << ours.size() << " vs "
                                  << expected.size() << " bytes";
  }
}

TEST(LzwEncoder, DecodesBackWithGiflib) {
  LzwEncoder encoder;
  for (const Case& c : reference_cases()) {
    SCOPED_TRACE(c.name);
    const int height = static_cast<int>(c.indices.size() / static_cast<std::size_t>(c.width));
    Bytes data;
    encoder.append_image_data(c.indices, c.code_size, data);
    Bytes decoded;
    ASSERT_TRUE(decode_with_giflib(data, c.code_size, c.width, height, decoded));
    EXPECT_TRUE(decoded == c.indices);
  }
}

TEST(LzwEncoder, AppendsAfterExistingBytesAndForgetsEarlierFrames) {
  LzwEncoder fresh;
  const Bytes second = screen_like(320, 200);
  Bytes alone;
  fresh.append_image_data(second, 8, alone);

  // A first frame that leaves the table full, at another code size, then the second frame appended.
  LzwEncoder reused;
  const Bytes prefix = {'x', 'y', 'z'};
  Bytes out = prefix;
  reused.append_image_data(noise(100000, 5, 3), 5, out);
  const std::size_t first_end = out.size();
  reused.append_image_data(second, 8, out);

  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), out.begin()));
  EXPECT_EQ(out[prefix.size()], 5);
  EXPECT_TRUE(Bytes(out.begin() + static_cast<std::ptrdiff_t>(first_end), out.end()) == alone);
}

// The parallel frame encode gives every thread its own encoder: results must not depend on what other
// threads encode at the same time.
TEST(LzwEncoder, EncodersOnSeveralThreadsAgreeWithOneThread) {
  std::vector<Bytes> inputs;
  for (int t = 0; t < 4; ++t)
    inputs.push_back(t % 2 ? random_runs(300000, 8, 60, 20 + t) : noise(300000, 4 + t, 30 + t));
  std::vector<Bytes> expected(inputs.size());
  LzwEncoder single;
  for (std::size_t t = 0; t < inputs.size(); ++t)
    single.append_image_data(inputs[t], t % 2 ? 8 : 4 + static_cast<int>(t), expected[t]);

  std::vector<Bytes> got(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < inputs.size(); ++t)
    threads.emplace_back([&, t] {
      LzwEncoder own;
      for (int round = 0; round < 5; ++round) {
        got[t].clear();
        own.append_image_data(inputs[t], t % 2 ? 8 : 4 + static_cast<int>(t), got[t]);
        if (got[t] != expected[t]) return;
      }
    });
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < inputs.size(); ++t) EXPECT_TRUE(got[t] == expected[t]) << "thread " << t;
}

TEST(LzwEncoder, IgnoresIndexBitsAboveTheCodeSize) {
  LzwEncoder encoder;
  const Bytes clean = noise(5000, 3, 4);
  Bytes dirty = clean;
  std::mt19937 rng(5);
  for (auto& v : dirty) v = static_cast<std::uint8_t>(v | (rng() & 0xF8));
  Bytes a, b;
  encoder.append_image_data(clean, 3, a);
  encoder.append_image_data(dirty, 3, b);
  EXPECT_TRUE(a == b);
}

TEST(LzwEncoder, EmptyInputIsClearAndEndOfInformation) {
  LzwEncoder encoder;
  Bytes out;
  encoder.append_image_data({}, 2, out);
  // Code size 2: clear (4) and end-of-information (5) in 3 bits each, LSB first: 101'100 = 0x2C.
  EXPECT_EQ(out, (Bytes{0x02, 0x01, 0x2C, 0x00}));
}

TEST(LzwEncoder, RejectsCodeSizesGifDoesNotAllow) {
  LzwEncoder encoder;
  Bytes out = {1, 2};
  const Bytes indices = {0, 1};
  for (int k : {-1, 0, 1, 9, 12}) {
    EXPECT_THROW(encoder.append_image_data(indices, k, out), std::invalid_argument) << k;
    EXPECT_EQ(out, (Bytes{1, 2})) << k;
  }
}

TEST(LzwMinCodeSize, CoversThePalette) {
  const std::pair<std::size_t, int> cases[] = {{0, 2}, {1, 2}, {2, 2},   {4, 2},   {5, 3},
                                               {8, 3}, {9, 4}, {128, 7}, {129, 8}, {256, 8}};
  for (const auto& [colours, bits] : cases) EXPECT_EQ(lzw_min_code_size_for(colours), bits) << colours;
  EXPECT_THROW(lzw_min_code_size_for(257), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::encode
