#pragma once
// Streams frames into an animated GIF file: GIF89a, looping for ever, one local palette per
// frame, every frame full-size at (0, 0), no transparency.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "capture/frame.hpp"
#include "studio/outcome.hpp"

struct GifFileType;

namespace velmora::studio {

class GifWriter {
 public:
  GifWriter();
  ~GifWriter();
  GifWriter(const GifWriter&) = delete;
  GifWriter& operator=(const GifWriter&) = delete;

  // Creates (or truncates) the file. Error: "Failed to create output file {path}: {reason}".
  Status open(const std::string& path);
  // Writes to an already open file, which the writer then owns and closes.
  Status attach(std::FILE* file);
  // Appends one frame; the first frame fixes the logical screen size.
  // Error: "Failed to encode GIF frame: {reason}".
  Status add_frame(const capture::RgbaFrame& frame, std::uint32_t delay_ms);
  // Writes the trailer and closes the file.
  Status finish();

 private:
  Status fail_encode(const std::string& reason);
  std::FILE* file_ = nullptr;
  GifFileType* gif_ = nullptr;
  bool screen_written_ = false;
};

}  // namespace velmora::studio
