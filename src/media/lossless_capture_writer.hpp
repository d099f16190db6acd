#pragma once
// Streams a live screen capture into a lossless video file as it is grabbed, so a long recording
// never sits in memory: Matroska holding H.264 in RGB with quantiser 0 (libx264rgb), every
// frame stamped with its own grab time in milliseconds (time base 1/1000), since a live source
// drops frames and its spacing is not constant.
//
// Why H.264 RGB at qp 0 rather than FFV1: both are bit-exact, but a screen is mostly still and
// x264's inter prediction codes an unchanged area in almost nothing, where FFV1 (intra only)
// pays for every frame in full. On a 1080p terminal that scrolls the two files are about the
// same size; on a typical demo (a still window, a few changes) the H.264 one is many times
// smaller, and the "ultrafast" preset with no look-ahead takes about a third of FFV1's CPU time
// and holds no queue of frames of its own.
//
// Encoding runs on the writer's own thread behind a small bounded queue: submit() only swaps
// buffers, so a slow encode never holds up the grab schedule. When the queue is full the frame
// is dropped and counted instead.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/image.hpp"
#include "base/outcome.hpp"
#include "capture/frame_source.hpp"

namespace velmora::media {

inline constexpr std::size_t kDefaultCaptureQueueFrames = 4;

// Where keep() left a capture.
struct KeptCapture {
  std::string path;
  std::uint64_t bytes = 0;
  bool complete = false;  // every frame encoded is in it; false when the disk took only some
};

class LosslessCaptureWriter {
 public:
  LosslessCaptureWriter();
  // An unfinished file is abandoned: nothing stays at the path, and what it named stays.
  ~LosslessCaptureWriter();
  LosslessCaptureWriter(const LosslessCaptureWriter&) = delete;
  LosslessCaptureWriter& operator=(const LosslessCaptureWriter&) = delete;

  // Starts the file (written aside, put at `path` by finish) for frames of `size` grabbed at
  // about `fps` frames per second (1..60; stated in the file, the timestamps rule).
  // Error: "Failed to create capture file {path}: {reason}".
  base::Status open(const std::string& path, capture::FrameSize size, std::uint32_t fps,
                    std::size_t queue_frames = kDefaultCaptureQueueFrames);
  // Queues `frame` shown at `timestamp_ms` (from any origin; the file starts at the first
  // frame's time, and a time not after the previous one is moved 1 ms past it). The frame's
  // pixels are swapped with a free buffer, not copied: `frame` comes back holding another
  // picture of the same size. Never waits: false when the encoder is behind and the queue is
  // full (the frame is dropped and counted), or after the encoder failed.
  bool submit(base::RgbaFrame& frame, std::uint64_t timestamp_ms);
  // Encodes what is queued, writes the index and puts the file in place; its size in bytes.
  // Error: "Failed to write capture file {path}: {reason}".
  base::Outcome<std::uint64_t> finish();
  // Stops the encoder and removes everything written.
  void abort();
  // Keeps what can be kept once the capture has gone wrong, instead of finish() or after it
  // failed: with the encoder and the file intact, the complete file (as finish makes it);
  // when the disk refused a write, the file cut back to the last part the disk took in full
  // (the muxer writes the frames in clusters of at most about a second), which a reader
  // plays to its end. It goes at the path given to open or, when that folder no longer takes
  // files, a copy goes to `fallback` (empty: none). Error when no frame reached the file or
  // it could be put nowhere; everything written is removed then.
  base::Outcome<KeptCapture> keep(const std::string& fallback);

  std::uint64_t frames_written() const;
  std::uint64_t frames_dropped() const;
  // Why the encoder stopped, once it has failed.
  std::optional<std::string> failure() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmora::media
