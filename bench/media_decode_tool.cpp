// Decodes a video file through VideoFileSource and RetimedSource, the way a render reads
// it, and prints what it read: for bench/media_decode_rss.sh, which measures its peak memory.
// With a REGION (X,Y,W,H) only that part of each picture is converted, as under a zoomed camera:
// time it against the whole to see what converting the part alone saves.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "source/retimed_source.hpp"
#include "media/video_file_source.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s VIDEO [FPS [REGION]]\n", argv[0]);
    return 2;
  }
  const std::uint32_t fps = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 15;
  auto opened = velmora::media::VideoFileSource::open(argv[1]);
  if (!opened.has_value()) {
    std::fprintf(stderr, "Failed to read input %s: %s\n", argv[1], opened.error().c_str());
    return 1;
  }
  const auto size = opened.value()->frame_size();
  if (argc > 3) {
    velmora::media::VideoFileSource::Region r;
    if (std::sscanf(argv[3], "%u,%u,%u,%u", &r.x, &r.y, &r.width, &r.height) != 4) {
      std::fprintf(stderr, "REGION is X,Y,W,H\n");
      return 2;
    }
    opened.value()->set_needed_region(r);
  }
  velmora::source::RetimedSource source(std::move(opened.value()), fps);
  velmora::base::RgbaFrame frame;
  std::uint64_t frames = 0, last_ms = 0, checksum = 0;
  for (;;) {
    const auto read = source.read_next(frame);
    if (read.at_end()) break;
    if (read.failed()) {
      std::fprintf(stderr, "Failed to read input %s: %s\n", argv[1], read.error().c_str());
      return 1;
    }
    ++frames;
    last_ms = read.timestamp_ms();
    checksum += frame.pixels[frame.pixels.size() / 2];
  }
  std::printf("%ux%u, %llu frames at %u fps, last at %llu ms (checksum %llu)\n", size.width, size.height,
              static_cast<unsigned long long>(frames), fps, static_cast<unsigned long long>(last_ms),
              static_cast<unsigned long long>(checksum));
  return 0;
}
