#pragma once
// Pictures decoded from a video file by the FFmpeg libraries: whatever container and codec
// they can demux and decode (MP4, WebM, MKV, MOV, animated GIF, ...).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/outcome.hpp"
#include "source/frame_source.hpp"

namespace velmora::media {

// The bounds a file's timeline must keep, so that a few bad timestamps cannot make a render of
// hours out of a file of seconds. Between two frames the time may jump forward by at most
// kMaxFrameGapMs; no frame may lie past the length the container states plus a margin (the
// larger of kStatedLengthMarginMs and a sixteenth of it); and a stated frame rate below one
// frame an hour is refused. A stated rate above kMaxFrameRate is taken as unknown, and the
// frames' own timestamps tell the timing.
inline constexpr std::uint64_t kMaxFrameGapMs = 10 * 60 * 1000;
inline constexpr std::uint64_t kStatedLengthMarginMs = 2000;
inline constexpr double kMinFrameRate = 1.0 / 3600;
inline constexpr double kMaxFrameRate = 1000;

// The last time a frame may have in a file that states `stated_ms`.
constexpr std::uint64_t timeline_limit_ms(std::uint64_t stated_ms) {
  const std::uint64_t margin = stated_ms / 16 > kStatedLengthMarginMs ? stated_ms / 16 : kStatedLengthMarginMs;
  return stated_ms + margin;
}

// "H:MM:SS.mmm", as the timeline's messages give times.
std::string clock_text(std::uint64_t ms);

struct VideoOpenOptions {
  // Render the frames of a file that ends before the frame count or the length its container
  // states (a file cut short, or a complete one that states a wrong length) instead of failing.
  bool allow_truncated = false;
  // Polled while the file is opened and read, also while waiting for a FIFO's writer and
  // inside the demuxer's own loops: once set, the open or the read fails.
  const std::atomic<bool>* cancel = nullptr;
  // The pictures go to a video encoder, which sets the pace: the decoder takes fewer threads.
  bool beside_encoder = false;
};
// The reason for a file that holds a video stream but not one frame of it.
inline constexpr const char* kNoFrames = "the file contains no video frames";

// Reads the best video stream of a file one decoded frame at a time, converted to 8-bit
// sRGB RGBA with full-range levels and opaque alpha. Timestamps are whole milliseconds from
// the first frame's and always increase: a frame whose time repeats or steps back by less
// than a frame period is placed 1 ms after the previous one; after a longer jump back the
// frame is placed one period after the previous one and the later frames follow it.
//
// Only the named file is read: formats that name other files (playlists, concatenation
// lists, streaming manifests, scripts) are refused, and any file a demuxer tries to open
// besides the one given fails the open.
class VideoFileSource final : public source::FrameSource {
 public:
  // Opens the file and its decoder. The error is the reason alone ("No such file or
  // directory", "no video stream", ...), for the caller to put after the path.
  static base::Outcome<std::unique_ptr<VideoFileSource>> open(const std::string& path,
                                                              const VideoOpenOptions& options = {});

  ~VideoFileSource() override;
  VideoFileSource(const VideoFileSource&) = delete;
  VideoFileSource& operator=(const VideoFileSource&) = delete;

  // The stream's coded picture size; a frame decoded at another size is scaled to it.
  source::FrameSize frame_size() const override;
  // The stream's average rate, rounded, when the container states one.
  std::optional<std::uint32_t> frame_rate() const override;
  // The stream's frame count, when the container states one.
  std::optional<std::uint64_t> frame_count() const override;
  // The length the container states (not one FFmpeg guesses from the bit rate), or a
  // Matroska/WebM track's length tag.
  std::optional<std::uint64_t> duration_ms() const override;
  // A decoding or reading failure is reported as such, also after some frames were read;
  // a file that ends before the frame count its container states, or well before the
  // length a Matroska/WebM track states, fails as well, and so does one cut inside a frame (a
  // failure once the reading has met the file's end), unless allow_truncated was given: then
  // the frames end there. A frame that leaves the timeline's bounds above always fails.
  source::FrameRead read_next(base::RgbaFrame& frame) override;
  // Decodes one frame ahead and keeps the decoded picture; only take_current() converts the
  // current one to RGBA, so a frame that is never taken costs its decoding alone. Failures
  // are those of read_next(), and a failed conversion ends the reading as well.
  source::FrameRead peek_next() override;
  source::FrameRead take_current(base::RgbaFrame& frame) override;
  // The current picture as it was decoded, converted (with the needed region and picture size
  // set now) on whichever thread makes it; a failed conversion then fails that picture alone.
  source::FrameRead take_current_later(base::RgbaFrame& frame, std::unique_ptr<source::PendingPicture>& later) override;

  // A part of the picture, in the stream's pixels.
  struct Region {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
  };
  // From the next conversion on, only the pixels inside `region` need to be right (a zoomed
  // camera shows a part of the source): the conversion covers that part, rounded out to a grid
  // of 64 pixels plus a margin, and leaves the frame's other pixels as they were. Inside it the
  // bytes are those of a whole conversion: the part starts on the chroma grid, and the margin
  // keeps the conversion's edge handling away from it. Nothing (the default) converts whole
  // pictures; so do pictures decoded at another size than the stream's, and formats that cannot
  // be cut by pointer (palettes, bit-packed ones).
  void set_needed_region(std::optional<Region> region);
  // From the next conversion on, YUV pictures of `size` (nothing, the default, or a zero side: the
  // stream's size): converted and shrunk in one pass, each pixel the mean of the area it covers
  // (bilinear where a side grows). For a camera that shows the whole picture in a smaller window,
  // this replaces a conversion at the full size and a scale after it, at about half the cost, and
  // comes closer to the recorded picture shrunk (the chroma is scaled from its own resolution;
  // bench/one_pass_tool.cpp measures both). RGB pictures keep the stream's size. A needed region
  // is ignored while a size is set.
  void set_picture_size(std::optional<source::FrameSize> size);
  struct State;

 private:
  explicit VideoFileSource(std::unique_ptr<State> state);
  // The next decoded frame into the state's `decoded`, with its time.
  source::FrameRead decode_next();
  // The decoded frame's time on the timeline, or the failure when it leaves its bounds.
  source::FrameRead placed(std::int64_t pts);
  std::unique_ptr<State> state_;
};

}  // namespace velmora::media
