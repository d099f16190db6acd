// Encoding a 60-frame 1280x720 screen recording at 15 fps: the animation writer (changed rectangles,
// transparency, merged stills) against the studio's full-frame GifWriter on the same frames.
//
// The recording is a mostly static desktop (shaded wallpaper, windows with anti-aliased text, a taskbar),
// a cursor-like square that moves every frame but rests for a while, and a text area where a line is typed
// every five frames.
//
// Counters: ms_per_frame (per input frame) and bytes (size of the finished file).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "encode/gif_animation.hpp"
#include "encode/gif_writer.hpp"

namespace velmora::bench {
namespace {

using base::RgbaFrame;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kWidth = 1280, kHeight = 720, kFrames = 60, kFps = 15;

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

// A line of glyph-like marks with blended (anti-aliased) edges.
void text_line(RgbaFrame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t width, unsigned seed) {
  std::mt19937 rng(seed);
  for (std::uint32_t x = x0; x + 6 < x0 + width; x += 7) {
    if (rng() % 6 == 0) continue;  // a space
    for (std::uint32_t gy = 0; gy < 10; ++gy)
      for (std::uint32_t gx = 0; gx < 5; ++gx) {
        const unsigned r = rng() % 4;
        const unsigned cover = r == 0 ? 0 : r == 1 ? 255 : 64 + rng() % 128;
        std::uint8_t* p = f.at(x + gx, y0 + gy);
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((20 * cover + p[c] * (255 - cover)) / 255);
      }
  }
}

RgbaFrame static_desktop() {
  RgbaFrame f(kWidth, kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    fill(f, 0, y, kWidth, 1, {static_cast<std::uint8_t>(30 + y * 90 / kHeight),
                              static_cast<std::uint8_t>(60 + y * 50 / kHeight),
                              static_cast<std::uint8_t>(110 + y * 70 / kHeight)});
  fill(f, 0, kHeight - 40, kWidth, 40, {32, 32, 40});  // taskbar
  for (std::uint32_t i = 0; i < 6; ++i) fill(f, 10 + i * 48, kHeight - 34, 36, 28, {90, 110, 150});
  // An editor window and a smaller one behind it.
  fill(f, 700, 60, 520, 380, {245, 245, 245});
  fill(f, 700, 60, 520, 28, {70, 70, 80});
  for (std::uint32_t l = 0; l < 20; ++l) text_line(f, 712, 100 + l * 16, 480, 100 + l);
  fill(f, 80, 80, 680, 520, {250, 250, 248});
  fill(f, 80, 80, 680, 28, {50, 90, 160});
  for (std::uint32_t l = 0; l < 8; ++l) text_line(f, 96, 124 + l * 18, 640, l);
  return f;
}

// Frame i of the recording.
const std::vector<RgbaFrame>& recording() {
  static const std::vector<RgbaFrame> frames = [] {
    const RgbaFrame base = static_desktop();
    RgbaFrame typed = base;
    std::vector<RgbaFrame> out;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      if (i % 5 == 4) text_line(typed, 96, 124 + (8 + i / 5) * 18, 640, 1000 + i);
      RgbaFrame f = typed;
      // The cursor travels, resting for the last third of every second.
      const std::uint32_t t = i - i % kFps + std::min(i % kFps, 2 * kFps / 3);
      const std::uint32_t cx = 200 + t * 14, cy = 150 + (t * 37) % 300;
      fill(f, cx, cy, 12, 12, {255, 255, 255});
      fill(f, cx + 3, cy + 3, 6, 6, {0, 0, 0});
      out.push_back(std::move(f));
    }
    return out;
  }();
  return frames;
}

std::string bench_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("velmora-bench-") + std::to_string(::getpid()) +
                                                    "-" + name))
      .string();
}

void report(benchmark::State& state, Clock::duration elapsed, std::uint64_t bytes) {
  const double frames = static_cast<double>(state.iterations()) * kFrames;
  state.counters["ms_per_frame"] = std::chrono::duration<double, std::milli>(elapsed).count() / frames;
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_GifAnimationWriter(benchmark::State& state) {
  const auto& frames = recording();
  const std::string path = bench_path("animation.gif");
  std::uint64_t bytes = 0;
  Clock::duration elapsed{};
  for (auto _ : state) {
    const auto start = Clock::now();
    encode::GifAnimationWriter writer;
    encode::GifAnimationOptions options;
    options.fps = kFps;
    if (!writer.open(path, options).has_value()) state.SkipWithError("open failed");
    for (const auto& f : frames)
      if (!writer.add_frame(f).has_value()) state.SkipWithError("frame failed");
    const auto done = writer.finish();
    elapsed += Clock::now() - start;
    if (!done.has_value()) state.SkipWithError(done.error().c_str());
    bytes = done.has_value() ? done.value() : 0;
  }
  std::filesystem::remove(path);
  report(state, elapsed, bytes);
}
BENCHMARK(BM_GifAnimationWriter)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StudioGifWriterFullFrames(benchmark::State& state) {
  const auto& frames = recording();
  const std::string path = bench_path("full.gif");
  std::uint64_t bytes = 0;
  Clock::duration elapsed{};
  for (auto _ : state) {
    const auto start = Clock::now();
    encode::GifWriter writer;
    if (!writer.open(path).has_value()) state.SkipWithError("open failed");
    for (const auto& f : frames)
      if (!writer.add_frame(f, 1000 / kFps).has_value()) state.SkipWithError("frame failed");
    if (!writer.finish().has_value()) state.SkipWithError("finish failed");
    elapsed += Clock::now() - start;
    bytes = writer.written_size();
  }
  std::filesystem::remove(path);
  report(state, elapsed, bytes);
}
BENCHMARK(BM_StudioGifWriterFullFrames)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace velmora::bench

BENCHMARK_MAIN();
