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
//
// One encoder can write several files in turn (next_file), so that a file can be closed and
// read while the capture goes on in the next, without starting an encoder (and losing frames
// while it warms up) for each.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "base/outcome.hpp"
#include "source/frame_source.hpp"

namespace velmora::media {

inline constexpr std::size_t kDefaultGrabQueueFrames = 4;

// Where keep() left a capture.
struct KeptGrab {
  std::string path;
  std::uint64_t bytes = 0;
  bool complete = false;  // every frame encoded is in it; false when the disk took only some
};

class LosslessGrabWriter {
 public:
  LosslessGrabWriter();
  // An unfinished file is abandoned: nothing stays at the path, and what it named stays.
  ~LosslessGrabWriter();
  LosslessGrabWriter(const LosslessGrabWriter&) = delete;
  LosslessGrabWriter& operator=(const LosslessGrabWriter&) = delete;

  // Starts the file (written aside, put at `path` by finish) for frames of `size` grabbed at
  // about `fps` frames per second (1..60; stated in the file, the timestamps rule).
  // Error: "Failed to create capture file {path}: {reason}".
  base::Status open(const std::string& path, source::FrameSize size, std::uint32_t fps,
                    std::size_t queue_frames = kDefaultGrabQueueFrames);
  // Queues `frame` shown at `timestamp_ms` (from any origin; the file starts at the first
  // frame's time, and a time not after the previous one is moved 1 ms past it). The frame's
  // pixels are swapped with a free buffer, not copied: `frame` comes back holding another
  // picture of the same size. Never waits: false when the encoder is behind and the queue is
  // full (the frame is dropped and counted), or after the encoder failed.
  bool submit(base::RgbaFrame& frame, std::uint64_t timestamp_ms);
  // The same, waiting for room instead of dropping, for frames held in memory that are put in
  // a file after the capture. False after the encoder failed.
  bool submit_waiting(base::RgbaFrame& frame, std::uint64_t timestamp_ms);
  // Ends the file after the frames submitted so far and goes on in a new one at `path`, on the
  // same encoder (the new file starts with a key frame and is timed from its first frame, so
  // it plays on its own; all the files join with join_captures). The file before is finished
  // on the encoder's thread, as keep("") would finish it; ended_file tells how. Never waits.
  // False after the encoder failed.
  bool next_file(const std::string& path);
  // Waits until the file that the `index`-th next_file (from 0) ended is finished: where it
  // is, or why nothing of it could be kept.
  base::Outcome<KeptGrab> ended_file(std::size_t index);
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
  base::Outcome<KeptGrab> keep(const std::string& fallback);

  std::uint64_t frames_written() const;
  std::uint64_t frames_dropped() const;
  // Why the encoder stopped, once it has failed.
  std::optional<std::string> failure() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// One finished capture file of a capture kept in several, and where its first frame lies on
// the whole capture's time line (ms).
struct CapturePart {
  std::string path;
  std::uint64_t from_ms = 0;
};

// Joins capture files written by LosslessGrabWriter with the same settings into one at
// `path`, the first part's first frame at 0 and each part's frames shifted by its from_ms less
// the first part's; the packets are copied, not coded again, so the frames stay bit-exact. The
// parts stay. Error: "Failed to join capture files into {path}: {reason}"; nothing is left at
// `path` then.
base::Outcome<std::uint64_t> join_captures(const std::vector<CapturePart>& parts, const std::string& path);

}  // namespace velmora::media
