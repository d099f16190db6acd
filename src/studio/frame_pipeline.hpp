#pragma once
// The one read loop every streamed render goes through: frames read from a source, each
// composed by a style's composer (camera, framed recording, overlays) and handed to a sink.
// What differs between the synthetic commands and users' recordings is the composer, not the
// loop: the synthetic rules (nearest-neighbour scaling, hard shadow band, the halo at the
// camera's focus) live in RecordingRenderer, users' rules (smooth scaling, soft shadow, the
// ring on the click mapped into the canvas, ripples) in the video render's composer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/image.hpp"
#include "base/outcome.hpp"
#include "capture/frame_source.hpp"
#include "media/frame_sink.hpp"

namespace velmora::studio {

// Composes the picture read as frame `index`, shown at output time `time_ms`, into `canvas`.
class FrameComposer {
 public:
  virtual ~FrameComposer() = default;
  virtual void compose_into(base::RgbaFrame& canvas, const base::RgbaFrame& picture, std::size_t index,
                            std::uint64_t time_ms) const = 0;
};

struct ReadLoopHooks {
  // Polled before every read and once the source has ended; true stops the loop with
  // `cancelled`'s error. Empty: never.
  std::function<bool()> cancelled;
  std::function<base::Unexpected()> cancel_error;
  // The error of a failed read, from the source's words; empty: those words as they are.
  std::function<base::Unexpected(const std::string& reason)> read_failed;
  // Told after every frame the sink took.
  std::function<void(std::uint64_t frames_done)> frame_written;
};

struct ReadLoopResult {
  std::uint64_t frames = 0;
  std::uint64_t last_frame_ms = 0;
};

// Reads `source` to its end. One picture buffer and one canvas serve every frame, so one of
// each is alive at a time however long the source. The sink is neither opened nor finished
// here; on failure the caller aborts it. A sink's refusal keeps its words, of kind Io.
base::Outcome<ReadLoopResult> run_read_loop(capture::FrameSource& source, const FrameComposer& composer,
                                            media::FrameSink& sink, const ReadLoopHooks& hooks = {});

}  // namespace velmora::studio
