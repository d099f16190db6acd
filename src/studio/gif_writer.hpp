#pragma once
// Streams frames into an animated GIF file: GIF89a, looping for ever, one local palette per
// frame, every frame full-size at (0, 0), no transparency.
//
// Making a frame's bytes and putting them in the file are separate steps: encode_gif_frame is a
// pure function of the frame and its delay (plus scratch the caller keeps), so frames can be
// encoded on many threads at once while one GifWriter appends the results in order.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "capture/frame.hpp"
#include "encode/lzw.hpp"
#include "platform/output_file.hpp"
#include "studio/outcome.hpp"

namespace velmora::studio {

// Tables one thread reuses from frame to frame; never shared between threads at the same time.
struct FrameEncodeScratch {
  encode::LzwEncoder lzw;
};

// One frame as it appears in the file: graphic control extension (delay), image descriptor,
// local colour table and LZW image data.
struct EncodedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;
};

// Quantizes `frame` and writes its bytes into `out` (replacing its content, reusing its buffer).
// Error: "Failed to encode GIF frame: {reason}" for a frame with no pixels or beyond 65535.
Status encode_gif_frame(const capture::RgbaFrame& frame, std::uint32_t delay_ms, FrameEncodeScratch& scratch,
                        EncodedFrame& out);

class GifWriter {
 public:
  GifWriter();
  // An unfinished file is abandoned: whatever the path named before stays as it was.
  ~GifWriter();
  GifWriter(const GifWriter&) = delete;
  GifWriter& operator=(const GifWriter&) = delete;

  // Starts the file; it replaces the path's old content only when finish succeeds.
  // Error: "Failed to create output file {path}: {reason}".
  Status open(const std::string& path, const platform::OutputOptions& options = {});
  // Encodes into a stream that stays the caller's: finish flushes it but does not close it.
  Status attach(std::FILE* file);
  // Appends one frame; the first frame fixes the logical screen size.
  // Error: "Failed to encode GIF frame: {reason}".
  Status add_frame(const capture::RgbaFrame& frame, std::uint32_t delay_ms);
  // Appends a frame encode_gif_frame made; the same file as add_frame of its picture.
  Status append_frame(const EncodedFrame& frame);
  // Writes the trailer and, for a file opened by path, puts it in place.
  Status finish();
  // Size of the file that finish put in place (0 for an attached stream).
  std::uint64_t written_size() const { return written_size_; }

 private:
  Status write(const std::vector<std::uint8_t>& bytes);
  std::unique_ptr<platform::OutputFile> output_;
  std::FILE* file_ = nullptr;
  bool open_ = false;
  bool screen_written_ = false;
  std::uint64_t written_size_ = 0;
  FrameEncodeScratch scratch_;
  EncodedFrame encoded_;
};

}  // namespace velmora::studio
