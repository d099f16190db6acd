// How fast the lossless capture file takes 1920x1080 frames of a terminal that scrolls a line
// each frame (the hard case of a screen recording: every frame differs, all of it text), on the
// encoder thread as record runs it. frames/s is the rate it sustains: at 60 fps a frame has
// 16.7 ms. Run it under taskset to see a smaller machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "media/lossless_grab_writer.hpp"

namespace {

using velmora::base::RgbaFrame;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kLine = 16, kGlyph = 8;

// A screen of text lines: glyph-sized blocks of a few colours on a dark background; frame `n`
// shows lines n, n+1, ...
class Terminal {
 public:
  Terminal() {
    std::mt19937 random(7);
    const std::uint32_t lines = kHeight / kLine + 256;
    text_.resize(static_cast<std::size_t>(lines) * (kWidth / kGlyph));
    // Short lines and gaps between words, as a listing has.
    for (auto& g : text_) g = static_cast<std::uint8_t>(random() % 3 == 0 ? 0 : 1 + random() % 95);
  }
  void draw(std::uint64_t n, RgbaFrame& frame) const {
    const std::uint32_t columns = kWidth / kGlyph;
    const std::uint32_t lines = static_cast<std::uint32_t>(text_.size() / columns);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      const std::uint32_t line = static_cast<std::uint32_t>((n + y / kLine) % lines);
      const std::uint32_t row = y % kLine;
      std::uint8_t* out = frame.pixels.data() + static_cast<std::size_t>(y) * kWidth * 4;
      for (std::uint32_t c = 0; c < columns; ++c) {
        const std::uint8_t g = text_[static_cast<std::size_t>(line) * columns + c];
        for (std::uint32_t x = 0; x < kGlyph; ++x, out += 4) {
          // A glyph's pixels, a fixed pattern of its code (about one in six lit), leaving a gap
          // between lines.
          const std::uint32_t bits = (g * 2654435761u) ^ ((row * kGlyph + x) * 40503u);
          const bool lit = g != 0 && row >= 2 && row < 14 && x > 0 && ((bits * 2246822519u) >> 29) == 0;
          out[0] = lit ? 0xd0 : 0x10;
          out[1] = lit ? 0xd0 : 0x18;
          out[2] = lit ? (g % 3 ? 0xd0 : 0x40) : 0x20;
          out[3] = 0xff;
        }
      }
    }
  }

 private:
  std::vector<std::uint8_t> text_;
};

void BM_LosslessCapture1080pScrollingText(benchmark::State& state) {
  const Terminal terminal;
  const fs::path dir = fs::temp_directory_path() / ("velmora-capture-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr std::uint64_t kFrames = 120;
  RgbaFrame frame(kWidth, kHeight);
  for (auto _ : state) {
    velmora::media::LosslessGrabWriter writer;
    if (auto opened = writer.open((dir / "capture.mkv").string(), {kWidth, kHeight}, 60); !opened.has_value()) {
      state.SkipWithError(opened.error().c_str());
      break;
    }
    for (std::uint64_t n = 0; n < kFrames; ++n) {
      terminal.draw(n, frame);
      // Waits instead of dropping: the rate the encoder keeps is what is measured.
      while (!writer.submit(frame, n * 1000 / 60)) {
        if (writer.failure()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    const auto done = writer.finish();
    if (!done.has_value()) {
      state.SkipWithError(done.error().c_str());
      break;
    }
    state.counters["MB/frame"] = static_cast<double>(done.value()) / kFrames / 1e6;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
  fs::remove_all(dir);
}
BENCHMARK(BM_LosslessCapture1080pScrollingText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
