#pragma once
// A source picture as the frames of a render share it: made once, perhaps later and on another
// thread than the read (a decoding source leaves the conversion of a picture to the worker that
// composes it), and read by every frame that shows it. Its buffer comes from, and goes back to,
// a pool of the source's, so a render's pictures reuse a few buffers however long it is.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "base/outcome.hpp"

namespace velmora::source {

// Pixels a source has promised but not made: made once, on any thread, while the source lives.
class PendingPicture {
 public:
  virtual ~PendingPicture() = default;
  // Makes the pixels into `frame` (of any size before); the failure's words, nothing when done.
  virtual std::optional<std::string> make(base::RgbaFrame& frame) = 0;
};

// Picture buffers for any thread to take and give back.
class PictureBuffers {
 public:
  base::RgbaFrame take();
  void give_back(base::RgbaFrame frame);

 private:
  std::mutex mutex_;
  std::vector<base::RgbaFrame> free_;
};

class SharedPicture {
 public:
  // Pixels made already.
  SharedPicture(base::RgbaFrame ready, std::shared_ptr<PictureBuffers> buffers);
  // Pixels `pending` makes into a buffer of `buffers` on the first call of pixels().
  SharedPicture(std::unique_ptr<PendingPicture> pending, std::shared_ptr<PictureBuffers> buffers);
  ~SharedPicture();
  SharedPicture(const SharedPicture&) = delete;
  SharedPicture& operator=(const SharedPicture&) = delete;

  // The pixels, made by the first caller (a later one waits for it), or why they could not be.
  base::Outcome<const base::RgbaFrame*> pixels();

 private:
  std::mutex mutex_;
  std::unique_ptr<PendingPicture> pending_;
  std::optional<std::string> failure_;
  base::RgbaFrame frame_;
  std::shared_ptr<PictureBuffers> buffers_;
};

}  // namespace velmora::source
