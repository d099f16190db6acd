// bench_tool frames OUT.rgba     write the 45 benchmark canvases as raw RGBA
// bench_tool render OUT.gif [--threads N]   synthesise, composite and encode the benchmark recording:
//                                one thread without --threads, else frames made on N worker threads
//                                (0 = one per logical processor, as the program does)
// bench_tool psnr REF.rgba DEC.rgba   mean PSNR (RGB) over the frames of two raw RGBA files
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "bench_recording.hpp"
#include "runtime/runtime.hpp"
#include "studio/parallel_render.hpp"

using namespace velmora;

namespace {

int frames(const char* out_path) {
  const auto rec = bench::benchmark_recording();
  const studio::RecordingRenderer renderer(rec, bench::kTheme, bench::benchmark_halo);
  std::ofstream out(out_path, std::ios::binary);
  for (std::size_t i = 0; i < renderer.frame_count(); ++i) {
    const auto canvas = renderer.compose(i);
    out.write(reinterpret_cast<const char*>(canvas.pixels.data()), static_cast<std::streamsize>(canvas.pixels.size()));
  }
  return out ? 0 : 1;
}

int render(const char* out_path, std::optional<unsigned> threads) {
  const auto rec = bench::benchmark_recording();
  std::optional<runtime::Runtime> rt;
  std::optional<studio::RenderPool> pool;
  if (threads) {
    rt.emplace(*threads);
    pool.emplace(studio::RenderPool::of(*rt));
  }
  const auto written = studio::render_recording(rec, bench::kTheme, bench::benchmark_halo, out_path, {},
                                                pool ? &*pool : nullptr);
  if (!written.ok()) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(written.value()));
  return 0;
}

int psnr(const char* ref_path, const char* dec_path) {
  std::ifstream a(ref_path, std::ios::binary), b(dec_path, std::ios::binary);
  const std::size_t frame = 1280 * 720 * 4;
  std::vector<unsigned char> x(frame), y(frame);
  double total = 0;
  int count = 0;
  while (a.read(reinterpret_cast<char*>(x.data()), frame) && b.read(reinterpret_cast<char*>(y.data()), frame)) {
    double se = 0;
    for (std::size_t i = 0; i < frame; ++i) {
      if (i % 4 == 3) continue;
      const double d = static_cast<double>(x[i]) - y[i];
      se += d * d;
    }
    const double mse = se / (1280.0 * 720.0 * 3.0);
    total += mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    ++count;
  }
  if (count == 0) return 1;
  std::printf("%.2f %d\n", total / count, count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "frames") == 0) return frames(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "render") == 0) return render(argv[2], std::nullopt);
  if (argc == 5 && std::strcmp(argv[1], "render") == 0 && std::strcmp(argv[3], "--threads") == 0)
    return render(argv[2], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  if (argc == 4 && std::strcmp(argv[1], "psnr") == 0) return psnr(argv[2], argv[3]);
  std::fprintf(stderr, "usage: bench_tool frames OUT | render OUT.gif [--threads N] | psnr REF DEC\n");
  return 2;
}
