// Time per screen grab (request, copy and RGBA conversion, cursor included) on the display in
// DISPLAY; bench/x11_grab_bench.sh runs it against a 1920x1080x24 Xvfb. 30 fps leaves 33 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "platform/x11/pixels.hpp"
#include "platform/x11/screen_grabber.hpp"

namespace {

using velmora::base::RgbaFrame;
using namespace velmora::platform::x11;

void grab(benchmark::State& state, bool shm, bool cursor) {
  auto capture = X11ScreenGrabber::open(GrabOptions{std::nullopt, std::nullopt, shm, cursor});
  if (!capture.has_value()) {
    state.SkipWithError(capture.error().c_str());
    return;
  }
  if (capture.value()->uses_shm() != shm) {
    state.SkipWithError("the display does not offer MIT-SHM");
    return;
  }
  RgbaFrame frame;
  for (auto _ : state) {
    const auto status = capture.value()->grab(frame);
    if (!status.has_value()) {
      state.SkipWithError(status.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(frame.pixels.data());
  }
  const auto size = capture.value()->frame_size();
  state.SetItemsProcessed(state.iterations());
  state.counters["pixels"] = static_cast<double>(size.width) * size.height;
}

void BM_GrabShmWithCursor(benchmark::State& state) { grab(state, true, true); }
void BM_GrabShmNoCursor(benchmark::State& state) { grab(state, true, false); }
void BM_GrabGetImageWithCursor(benchmark::State& state) { grab(state, false, true); }

// The conversion alone, on a 1920x1080 BGRX picture.
void BM_ConvertBgrx1080p(benchmark::State& state) {
  const PixelFormat format;
  const auto layout = layout_for(format).value();
  const std::size_t stride = row_stride(format, 1920);
  std::vector<std::uint8_t> image(stride * 1080);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  RgbaFrame frame(1920, 1080);
  for (auto _ : state) {
    convert_to_rgba(image.data(), stride, layout, frame);
    benchmark::DoNotOptimize(frame.pixels.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GrabShmWithCursor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GrabShmNoCursor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GrabGetImageWithCursor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ConvertBgrx1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
