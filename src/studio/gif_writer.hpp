#pragma once
// Streams frames into an animated GIF file: GIF89a, looping for ever, one local palette per
// frame, every frame full-size at (0, 0), no transparency.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "capture/frame.hpp"
#include "platform/output_file.hpp"
#include "studio/outcome.hpp"

struct GifFileType;

namespace velmora::studio {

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
  // Writes the trailer and, for a file opened by path, puts it in place.
  Status finish();
  // Size of the file that finish put in place (0 for an attached stream).
  std::uint64_t written_size() const { return written_size_; }

 private:
  Status begin();
  Status fail_encode(const std::string& reason);
  std::unique_ptr<platform::OutputFile> output_;
  std::FILE* file_ = nullptr;
  GifFileType* gif_ = nullptr;
  bool screen_written_ = false;
  std::uint64_t written_size_ = 0;
};

}  // namespace velmora::studio
