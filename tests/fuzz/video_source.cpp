// The video source on arbitrary bytes saved as a file: opening and reading never crash, and
// whatever it reads stays within the bounds a render relies on. The frame times always
// increase, never jump forward by more than the allowed gap, and stay within the length the
// container states plus its margin; the frame count stays within what the bytes can hold (a
// frame needs a packet of its own, and a packet some bytes of the file). The libraries are
// loaded at run time as in the program (src/media/ffmpeg_api), so only velmora's own code is
// instrumented.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/image.hpp"
#include "fuzz_support.hpp"
#include "media/ffmpeg_api.hpp"
#include "media/video_file_source.hpp"

using namespace velmora;

namespace {

// Each libFuzzer process its own file; rewritten for every input.
const std::string& input_path() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("velmora-fuzz-video-" + std::to_string(::getpid()))).string();
  return path;
}

bool write_input(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(input_path().c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Pictures converted to RGBA per input: enough to exercise the scaler on every format the
// fuzzer finds, few enough to keep each run short.
constexpr int kConvertedFrames = 3;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(media::ffmpeg() != nullptr, media::ffmpeg_load_error());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FUZZ_CHECK(write_input(data, size), "cannot write " + input_path());
  auto opened = media::VideoFileSource::open(input_path());
  if (!opened.has_value()) {
    FUZZ_CHECK(!opened.error().empty(), "an open failure without a reason");
    return 0;
  }
  media::VideoFileSource& source = *opened.value();
  const source::FrameSize frame_size = source.frame_size();
  FUZZ_CHECK(frame_size.width > 0 && frame_size.height > 0, "a picture without a size");
  const auto stated = source.duration_ms();
  if (const auto rate = source.frame_rate()) FUZZ_CHECK(*rate >= 1 && *rate <= media::kMaxFrameRate, std::to_string(*rate));

  // Every packet holds at least one byte of the file, and a decoder gives a few frames a
  // packet at most (a field pair, a repeated picture): generous, yet far below what a
  // runaway timeline of copies would make.
  const std::uint64_t max_frames = 4 * static_cast<std::uint64_t>(size) + 16;
  std::uint64_t frames = 0, last_ms = 0;
  base::RgbaFrame picture;
  for (;;) {
    const source::FrameRead read = source.peek_next();
    if (read.failed()) {
      FUZZ_CHECK(!read.error().empty(), "a read failure without a reason");
      FUZZ_CHECK(source.peek_next().failed(), "a failure that does not stay");
      break;
    }
    if (frames > 0 && frames <= kConvertedFrames) {
      // The frame before this one became the current one; its pixels, once.
      const source::FrameRead taken = source.take_current(picture);
      if (!taken.failed()) {
        FUZZ_CHECK(picture.width == frame_size.width && picture.height == frame_size.height, "frame size changed");
        FUZZ_CHECK(picture.pixels.size() == std::size_t{picture.width} * picture.height * 4, "pixel buffer size");
      }
    }
    if (read.at_end()) break;
    const std::uint64_t t = read.timestamp_ms();
    if (frames > 0) {
      FUZZ_CHECK(t > last_ms, std::to_string(t) + " after " + std::to_string(last_ms));
      FUZZ_CHECK(t - last_ms <= media::kMaxFrameGapMs, "a gap of " + std::to_string(t - last_ms) + " ms");
    }
    if (stated)
      FUZZ_CHECK(t <= media::timeline_limit_ms(*stated),
                 std::to_string(t) + " ms in a file that states " + std::to_string(*stated) + " ms");
    last_ms = t;
    ++frames;
    FUZZ_CHECK(frames <= max_frames, std::to_string(frames) + " frames from " + std::to_string(size) + " bytes");
  }
  return 0;
}
