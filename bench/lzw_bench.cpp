// GIF LZW coding per 1280x720 benchmark frame: giflib's EGifPutLine (in memory) against our coder, and the
// share LZW takes of the per-frame encode (quantise + LZW) with each.
//
// Counters: ns_per_frame, MB/s (10^6 indices per second), and for the LZW-only runs lzw_share_% =
// LZW / (quantise + LZW), with the quantise time measured once over the same frames before the run.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <chrono>
#include <vector>

#include "bench_recording.hpp"
#include "encode/lzw.hpp"
#include "encode/quantizer.hpp"

namespace velmora::bench {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

const std::vector<base::RgbaFrame>& canvases() {
  static const source::SyntheticRecording rec = benchmark_recording();
  static const std::vector<base::RgbaFrame> all = [] {
    const studio::RecordingRenderer renderer(rec, kTheme, benchmark_halo);
    std::vector<base::RgbaFrame> out;
    for (std::size_t i = 0; i < renderer.frame_count(); ++i) out.push_back(renderer.compose(i));
    return out;
  }();
  return all;
}

const std::vector<encode::IndexedImage>& quantized() {
  static const std::vector<encode::IndexedImage> all = [] {
    std::vector<encode::IndexedImage> out;
    for (const auto& c : canvases()) out.push_back(encode::quantize(c));
    return out;
  }();
  return all;
}

// Mean quantise time per frame, measured over every benchmark frame.
double quantize_ns_per_frame() {
  static const double ns = [] {
    const auto& frames = canvases();
    const auto start = Clock::now();
    for (const auto& f : frames) benchmark::DoNotOptimize(encode::quantize(f));
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
           static_cast<double>(frames.size());
  }();
  return ns;
}

int code_size_of(const encode::IndexedImage& image) {
  return encode::lzw_min_code_size_for(image.palette.size());
}

int append_to_bytes(GifFileType* gif, const GifByteType* data, int len) {
  static_cast<Bytes*>(gif->UserData)->insert(static_cast<Bytes*>(gif->UserData)->end(), data, data + len);
  return len;
}

// giflib's coding of one frame as the GIF writer drives it: an image descriptor with a local palette of
// 2^code_size entries, then one EGifPutLine for the whole frame. The file header and the descriptor are a
// few dozen bytes; nearly all the time is the LZW coding.
bool giflib_encode(const encode::IndexedImage& image, Bytes& pixels, Bytes& file) {
  file.clear();
  int err = 0;
  GifFileType* gif = EGifOpen(&file, append_to_bytes, &err);
  if (!gif) return false;
  const int k = code_size_of(image);
  std::vector<GifColorType> colours(std::size_t{1} << k, GifColorType{0, 0, 0});
  for (std::size_t i = 0; i < image.palette.size(); ++i)
    colours[i] = GifColorType{image.palette[i][0], image.palette[i][1], image.palette[i][2]};
  ColorMapObject* map = GifMakeMapObject(1 << k, colours.data());
  pixels.assign(image.indices.begin(), image.indices.end());  // EGifPutLine wants a mutable line
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  const bool ok = map && EGifPutScreenDesc(gif, w, h, 8, 0, nullptr) == GIF_OK &&
                  EGifPutImageDesc(gif, 0, 0, w, h, false, map) == GIF_OK &&
                  EGifPutLine(gif, pixels.data(), static_cast<int>(pixels.size())) == GIF_OK;
  GifFreeMapObject(map);
  return EGifCloseFile(gif, &err) == GIF_OK && ok;
}

void report(benchmark::State& state, Clock::duration elapsed, double pixels, bool lzw_only) {
  const double iterations = static_cast<double>(state.iterations());
  const double ns = std::chrono::duration<double, std::nano>(elapsed).count() / iterations;
  state.counters["ns_per_frame"] = ns;
  state.counters["MB/s"] = pixels / iterations / ns * 1e3;
  if (lzw_only) state.counters["lzw_share_%"] = 100.0 * ns / (ns + quantize_ns_per_frame());
  state.SetBytesProcessed(static_cast<std::int64_t>(pixels));
}

void BM_LzwGiflib(benchmark::State& state) {
  const auto& frames = quantized();
  quantize_ns_per_frame();
  Bytes pixels, file;
  std::size_t i = 0;
  double px = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!giflib_encode(frames[i], pixels, file)) state.SkipWithError("giflib failed");
    benchmark::DoNotOptimize(file.data());
    px += static_cast<double>(frames[i].indices.size());
    i = (i + 1) % frames.size();
  }
  report(state, Clock::now() - start, px, true);
}
BENCHMARK(BM_LzwGiflib)->Unit(benchmark::kMicrosecond);

void BM_LzwOurs(benchmark::State& state) {
  const auto& frames = quantized();
  quantize_ns_per_frame();
  encode::LzwEncoder encoder;
  Bytes out;
  std::size_t i = 0;
  double px = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    out.clear();
    encoder.append_image_data(frames[i].indices, code_size_of(frames[i]), out);
    benchmark::DoNotOptimize(out.data());
    px += static_cast<double>(frames[i].indices.size());
    i = (i + 1) % frames.size();
  }
  report(state, Clock::now() - start, px, true);
}
BENCHMARK(BM_LzwOurs)->Unit(benchmark::kMicrosecond);

// The whole per-frame encode, quantise then LZW, with each coder.
void BM_QuantizeAndLzwGiflib(benchmark::State& state) {
  const auto& frames = canvases();
  Bytes pixels, file;
  std::size_t i = 0;
  double px = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const encode::IndexedImage image = encode::quantize(frames[i]);
    if (!giflib_encode(image, pixels, file)) state.SkipWithError("giflib failed");
    benchmark::DoNotOptimize(file.data());
    px += static_cast<double>(image.indices.size());
    i = (i + 1) % frames.size();
  }
  report(state, Clock::now() - start, px, false);
}
BENCHMARK(BM_QuantizeAndLzwGiflib)->Unit(benchmark::kMillisecond);

void BM_QuantizeAndLzwOurs(benchmark::State& state) {
  const auto& frames = canvases();
  encode::LzwEncoder encoder;
  Bytes out;
  std::size_t i = 0;
  double px = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const encode::IndexedImage image = encode::quantize(frames[i]);
    out.clear();
    encoder.append_image_data(image.indices, code_size_of(image), out);
    benchmark::DoNotOptimize(out.data());
    px += static_cast<double>(image.indices.size());
    i = (i + 1) % frames.size();
  }
  report(state, Clock::now() - start, px, false);
}
BENCHMARK(BM_QuantizeAndLzwOurs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::bench

BENCHMARK_MAIN();
