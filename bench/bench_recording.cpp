#include "bench_recording.hpp"

#include "source/synthesis.hpp"

namespace velmora::bench {

source::SyntheticRecording benchmark_recording() {
  source::SyntheticRecording r;
  r.duration_ms = 3000;
  r.frame_count = source::frame_count_for(r.duration_ms);
  r.clicks = {{0, 300.0f, 200.0f}, {900, 1000.0f, 600.0f}, {1800, 200.0f, 500.0f}};
  return r;
}

float benchmark_halo(std::size_t i) { return static_cast<float>(10 + 3 * (i % 10)); }

}  // namespace velmora::bench
