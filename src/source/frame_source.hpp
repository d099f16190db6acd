#pragma once
// Where a render's pictures come from. A source hands out its frames one after another into
// a buffer the caller keeps, so a render holds one source picture at a time however long
// the recording is. The synthetic desktop is one source; decoded video, a folder of images
// or a live screen fit the same shape.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/image.hpp"
#include "source/shared_picture.hpp"

namespace velmora::source {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The answer to one read: a frame with its presentation time, the end of the frames, or a
// human-readable reason the read failed.
class FrameRead {
 public:
  static FrameRead frame(std::uint64_t timestamp_ms) { return FrameRead(Kind::Frame, timestamp_ms, {}); }
  static FrameRead end() { return FrameRead(Kind::End, 0, {}); }
  static FrameRead failure(std::string message) { return FrameRead(Kind::Failed, 0, std::move(message)); }

  bool has_frame() const { return kind_ == Kind::Frame; }
  bool at_end() const { return kind_ == Kind::End; }
  bool failed() const { return kind_ == Kind::Failed; }
  // Presentation time of the frame just read, in milliseconds from the first frame's start.
  std::uint64_t timestamp_ms() const { return timestamp_ms_; }
  const std::string& error() const { return error_; }

 private:
  enum class Kind { Frame, End, Failed };
  FrameRead(Kind kind, std::uint64_t timestamp_ms, std::string error)
      : kind_(kind), timestamp_ms_(timestamp_ms), error_(std::move(error)) {}
  Kind kind_;
  std::uint64_t timestamp_ms_;
  std::string error_;
};

// Presentation time of frame `index` at a constant rate: whole milliseconds, truncated.
std::uint64_t frame_time_ms(std::size_t index, std::uint32_t fps);

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // Size of every frame the source gives.
  virtual FrameSize frame_size() const = 0;
  // Frames per second for a source with a constant rate; empty when only the per-frame
  // timestamps of read_next() tell the timing.
  virtual std::optional<std::uint32_t> frame_rate() const = 0;
  // Number of frames, when it is known before reading them all.
  virtual std::optional<std::uint64_t> frame_count() const = 0;
  // How long the source says it is, in milliseconds, when it says so before being read.
  virtual std::optional<std::uint64_t> duration_ms() const { return std::nullopt; }
  // Reads the next frame into `frame`, reusing its buffer when it already has the size.
  virtual FrameRead read_next(base::RgbaFrame& frame) = 0;

  // A two-step read for readers that drop frames, such as a resampler that only learns a
  // frame is shown once it sees the next frame's time. peek_next() reads one frame ahead
  // and tells its time without making pixels; the frame read ahead before it becomes the
  // current one, whose pixels take_current() gives, once. So after peeking frames 0..n,
  // frame n-1 can be taken; after the peek that tells the end, the last frame. A frame
  // that is never taken costs a source that decodes no conversion. A reader uses either
  // this pair or read_next(), not both.
  //
  // Sources that have nothing to save read their frames with read_next() here, into two
  // buffers of this class.
  virtual FrameRead peek_next();
  // The current frame's pixels into `frame`, which may exchange buffers with the source.
  // Fails when there is no current frame or it was taken already.
  virtual FrameRead take_current(base::RgbaFrame& frame);
  // take_current for a reader that composes on workers: a source whose pixels cost work of their
  // own (a conversion) may hand that work over in `later`, made on the reader's worker while the
  // source reads on, and leave `frame` as it was. The source must outlive what it hands over.
  virtual FrameRead take_current_later(base::RgbaFrame& frame, std::unique_ptr<PendingPicture>& later);
  // read_next for such a reader: the next frame as a picture that every frame showing it shares,
  // perhaps still to be made (SharedPicture::pixels, on any thread). Sources that resample reuse
  // one picture for the frames that repeat it instead of copying it into each.
  virtual FrameRead read_shared(std::shared_ptr<SharedPicture>& picture);

 protected:
  // The buffers of the pictures read_shared hands out, for them to go back to.
  const std::shared_ptr<PictureBuffers>& picture_buffers();

 private:
  std::shared_ptr<PictureBuffers> picture_buffers_;
  base::RgbaFrame ahead_;
  std::uint64_t ahead_ms_ = 0;
  bool has_ahead_ = false;
  base::RgbaFrame current_;
  std::uint64_t current_ms_ = 0;
  bool has_current_ = false;
};

}  // namespace velmora::source
