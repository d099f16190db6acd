// The one-pass conversion of a video source (YUV straight to RGBA at the window's size) against
// today's two passes (RGBA at the full size, then the smooth scaler into the window), on the
// frames of a recording: the time each takes per frame (decoding included in both) and the
// pictures of both as raw RGBA, for ffmpeg's psnr and ssim filters to compare.
//
// Usage: velmora_one_pass_tool VIDEO WIDTH HEIGHT TWO_PASS.rgba ONE_PASS.rgba
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "composer/scaler.hpp"
#include "media/video_file_source.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool write_all(std::FILE* f, const velmora::base::RgbaFrame& frame) {
  return std::fwrite(frame.pixels.data(), 1, frame.pixels.size(), f) == frame.pixels.size();
}

}  // namespace

int main(int argc, char** argv) {
  using velmora::media::VideoFileSource;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s VIDEO WIDTH HEIGHT TWO_PASS.rgba ONE_PASS.rgba\n", argv[0]);
    return 2;
  }
  const auto width = static_cast<std::uint32_t>(std::atoi(argv[2]));
  const auto height = static_cast<std::uint32_t>(std::atoi(argv[3]));
  auto two = VideoFileSource::open(argv[1]);
  auto one = VideoFileSource::open(argv[1]);
  if (!two.has_value() || !one.has_value()) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  one.value()->set_picture_size(velmora::source::FrameSize{width, height});
  std::FILE* out_two = std::fopen(argv[4], "wb");
  std::FILE* out_one = std::fopen(argv[5], "wb");
  if (!out_two || !out_one) {
    std::fprintf(stderr, "cannot write the outputs\n");
    return 1;
  }
  velmora::base::RgbaFrame full, window, small;
  window.width = width;
  window.height = height;
  window.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  Clock::duration two_time{}, one_time{};
  std::uint64_t frames = 0;
  for (;;) {
    auto a = Clock::now();
    const auto r2 = two.value()->read_next(full);
    if (r2.has_frame()) {
      const velmora::composer::CropWindow crop{0, 0, static_cast<float>(full.width), static_cast<float>(full.height)};
      velmora::composer::scale_into(full, crop, window, {0, 0, width, height}, velmora::composer::ScaleFilter::Smooth);
    }
    auto b = Clock::now();
    const auto r1 = one.value()->read_next(small);
    auto c = Clock::now();
    if (!r2.has_frame() || !r1.has_frame()) break;
    two_time += b - a;
    one_time += c - b;
    ++frames;
    if (!write_all(out_two, window) || !write_all(out_one, small)) return 1;
  }
  std::fclose(out_two);
  std::fclose(out_one);
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(frames ? frames : 1);
  };
  std::printf("%llu frames at %ux%u: two passes %.2f ms a frame, one pass %.2f ms a frame (decoding included)\n",
              static_cast<unsigned long long>(frames), width, height, ms(two_time), ms(one_time));
  return 0;
}
