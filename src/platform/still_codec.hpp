#pragma once
// The system's own still-image codecs, where the program brings none of its own: on Windows
// the Windows Imaging Component (WIC) encodes PNG and JPEG stills and decodes PNG frames.
#ifdef _WIN32
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/image.hpp"
#include "base/outcome.hpp"

namespace velmora::platform {

enum class StillFormat { Png, Jpeg };

// Encodes the picture and writes the whole file to `out`: PNG with its alpha channel, JPEG at
// quality 90 without it. The error is the codec's reason.
base::Status write_still(StillFormat format, const base::RgbaFrame& frame, std::FILE* out);

// A PNG (or JPEG) file opened for decoding: the size is known once it is opened, the pixels
// are read on demand (so that an oversized picture can be refused before anything is allocated).
class PngDecoder {
 public:
  explicit PngDecoder(const std::string& path, StillFormat format = StillFormat::Png);
  ~PngDecoder();
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;

  bool opened() const { return opened_; }
  // Why opening or reading failed.
  const std::string& message() const { return message_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Decodes to 8-bit RGBA, width * height * 4 bytes at `pixels`.
  bool read_rgba(std::uint8_t* pixels);

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool opened_ = false;
  std::string message_;
  std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace velmora::platform
#endif
