#pragma once
// Where a render's composed canvases go: a video file or a folder of numbered pictures. A sink
// is opened once, fed every frame in order, and then either finished, which puts the result in
// place, or aborted, which leaves whatever the output path named before untouched.
#include <cstdint>
#include <memory>
#include <string>

#include "base/image.hpp"
#include "base/outcome.hpp"

namespace velmora::media {

// The fixed shape of every frame of one render.
struct StreamShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames_per_second = 30;  // 1..60
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;

  // Prepares the output. On failure (a message naming the path and the reason) nothing has
  // been created or changed.
  virtual base::Status open(const std::string& path, const StreamShape& shape) = 0;
  // Appends the next frame, which must have the shape given to open.
  virtual base::Status add_frame(const base::RgbaFrame& frame) = 0;
  // The same for a frame that a sink holding frames after the call (a GIF's codings) may keep
  // instead of copying; the caller does not change it while a reference is held. Others copy or
  // convert it at once, as add_frame does.
  virtual base::Status add_shared_frame(const std::shared_ptr<const base::RgbaFrame>& frame) { return add_frame(*frame); }
  // Completes the output, puts it in place and returns the bytes it holds. On failure nothing
  // replaces the path's old content.
  virtual base::Outcome<std::uint64_t> finish() = 0;
  // Gives up: everything written so far is removed and the path's old content stays. Also done
  // by the destructor of an unfinished sink.
  virtual void abort() = 0;
};

}  // namespace velmora::media
