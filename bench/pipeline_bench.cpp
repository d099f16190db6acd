// Per-frame costs of the pipeline and the whole 45-frame render.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench_recording.hpp"
#include "source/synthesis.hpp"
#include "composer/scaler.hpp"
#include "encode/gif_writer.hpp"
#include "encode/quantizer.hpp"

namespace velmora::bench {
namespace {

const source::SyntheticRecording& recording() {
  static const source::SyntheticRecording r = benchmark_recording();
  return r;
}

const std::vector<base::RgbaFrame>& canvases() {
  static const std::vector<base::RgbaFrame> all = [] {
    const studio::RecordingRenderer renderer(recording(), kTheme, benchmark_halo);
    std::vector<base::RgbaFrame> out;
    for (std::size_t i = 0; i < renderer.frame_count(); ++i) out.push_back(renderer.compose(i));
    return out;
  }();
  return all;
}

// The recorded pictures, made once so the compose benchmark times compositing alone.
const std::vector<base::RgbaFrame>& pictures() {
  static const std::vector<base::RgbaFrame> all = source::synthesize_frames(recording().frame_count);
  return all;
}

void BM_SynthesizeFrame(benchmark::State& state) {
  const auto source = recording().open_frames();
  base::RgbaFrame picture;
  std::uint32_t i = 0;
  for (auto _ : state) {
    source.frame_at(i, picture);
    benchmark::DoNotOptimize(picture.pixels.data());
    i = (i + 1) % recording().frame_count;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SynthesizeFrame)->Unit(benchmark::kMillisecond);

void BM_ComposeFrame(benchmark::State& state) {
  const studio::RecordingRenderer renderer(recording(), kTheme, benchmark_halo);
  const auto& frames = pictures();
  std::size_t i = 0;
  for (auto _ : state) {
    base::RgbaFrame canvas;
    renderer.compose_into(canvas, frames[i], i, studio::frame_time_ms(i, recording().fps));
    benchmark::DoNotOptimize(canvas.pixels.data());
    i = (i + 1) % renderer.frame_count();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComposeFrame)->Unit(benchmark::kMillisecond);

void BM_QuantizeAndMap(benchmark::State& state) {
  const auto& frames = canvases();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encode::quantize(frames[i]));
    i = (i + 1) % frames.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuantizeAndMap)->Unit(benchmark::kMillisecond);

void BM_GifEncodeFrame(benchmark::State& state) {
  const auto& frames = canvases();
  const std::string path = (std::filesystem::temp_directory_path() / "velmora_bench_encode.gif").string();
  encode::GifWriter writer;
  if (!writer.open(path).has_value()) state.SkipWithError("cannot open output");
  std::size_t i = 0;
  for (auto _ : state) {
    if (!writer.add_frame(frames[i], 66).has_value()) state.SkipWithError("encode failed");
    i = (i + 1) % frames.size();
  }
  (void)writer.finish();
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GifEncodeFrame)->Unit(benchmark::kMillisecond);

void BM_WholeRender45Frames(benchmark::State& state) {
  const std::string path = (std::filesystem::temp_directory_path() / "velmora_bench_render.gif").string();
  for (auto _ : state) {
    const auto rec = benchmark_recording();
    const auto written = studio::render_recording(rec, kTheme, benchmark_halo, path);
    if (!written.has_value()) state.SkipWithError(written.error().c_str());
    state.counters["bytes"] = static_cast<double>(written.has_value() ? written.value() : 0);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_WholeRender45Frames)->Unit(benchmark::kMillisecond);

// A full-HD recording framed smoothly: area averaging across and down (1920 x 1080 into 1184 x 666).
void BM_SmoothScale1920x1080To1184x666(benchmark::State& state) {
  base::RgbaFrame source(1920, 1080);
  std::uint32_t seed = 2463534242u;
  for (auto& b : source.pixels) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    b = static_cast<std::uint8_t>(seed);
  }
  base::RgbaFrame target(1184, 666);
  for (auto _ : state) {
    composer::scale_into(source, {0, 0, 1920, 1080}, target, {0, 0, 1184, 666}, composer::ScaleFilter::Smooth);
    benchmark::DoNotOptimize(target.pixels.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmoothScale1920x1080To1184x666)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::bench

BENCHMARK_MAIN();
