#pragma once
// Pictures decoded from a video file by the FFmpeg libraries: whatever container and codec
// they can demux and decode (MP4, WebM, MKV, MOV, animated GIF, ...).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/outcome.hpp"
#include "capture/frame_source.hpp"

namespace velmora::media {

// The reason for a file that holds a video stream but not one frame of it.
inline constexpr const char* kNoFrames = "the file contains no video frames";

// Reads the best video stream of a file one decoded frame at a time, converted to 8-bit
// sRGB RGBA with full-range levels and opaque alpha. Timestamps are whole milliseconds from
// the first frame's and always increase: a frame whose time repeats or steps back by less
// than a frame period is placed 1 ms after the previous one; after a longer jump back the
// frame is placed one period after the previous one and the later frames follow it.
class VideoFileSource final : public capture::FrameSource {
 public:
  // Opens the file and its decoder. The error is the reason alone ("No such file or
  // directory", "no video stream", ...), for the caller to put after the path.
  static base::Outcome<std::unique_ptr<VideoFileSource>> open(const std::string& path);

  ~VideoFileSource() override;
  VideoFileSource(const VideoFileSource&) = delete;
  VideoFileSource& operator=(const VideoFileSource&) = delete;

  // The stream's coded picture size; a frame decoded at another size is scaled to it.
  capture::FrameSize frame_size() const override;
  // The stream's average rate, rounded, when the container states one.
  std::optional<std::uint32_t> frame_rate() const override;
  // The stream's frame count, when the container states one.
  std::optional<std::uint64_t> frame_count() const override;
  // A decoding or reading failure is reported as such, also after some frames were read;
  // a file that ends before the frame count its container states, or well before the
  // length a Matroska/WebM track states, fails as well.
  capture::FrameRead read_next(base::RgbaFrame& frame) override;
  // Decodes one frame ahead and keeps the decoded picture; only take_current() converts the
  // current one to RGBA, so a frame that is never taken costs its decoding alone. Failures
  // are those of read_next(), and a failed conversion ends the reading as well.
  capture::FrameRead peek_next() override;
  capture::FrameRead take_current(base::RgbaFrame& frame) override;

  struct State;

 private:
  explicit VideoFileSource(std::unique_ptr<State> state);
  // The next decoded frame into the state's `decoded`, with its time.
  capture::FrameRead decode_next();
  std::unique_ptr<State> state_;
};

}  // namespace velmora::media
