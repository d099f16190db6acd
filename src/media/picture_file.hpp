#pragma once
// Still pictures read from files: PNG frames of a folder, and a single PNG or JPEG picture (a
// screenshot) to frame as a still. The errors name what is wrong with the file in the words a
// user can act on ("the file is cut short ...") rather than the libraries' "Read Error".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/image.hpp"
#include "base/outcome.hpp"
#include "source/frame_source.hpp"

namespace velmora::media {

// A PNG file: its header is read on construction, its pixels on request.
class PngFile {
 public:
  explicit PngFile(const std::string& path);
  ~PngFile();
  PngFile(const PngFile&) = delete;
  PngFile& operator=(const PngFile&) = delete;

  bool opened() const;
  // Why the file could not be read, once it could not.
  const std::string& message() const;
  std::uint32_t width() const;
  std::uint32_t height() const;

  // Decodes to RGBA as stored (alpha included). Nothing when done, else why not, as the text
  // to follow the file's name: " is 30000x30000, larger than ..." or ": <reason>".
  std::optional<std::string> read_rgba(base::RgbaFrame& frame);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Whether `path` names a still picture to frame: a file whose name ends in .png, .jpg or .jpeg
// (any case), except an animated PNG, which is a recording. Looks at the file's first chunks
// only; a file that cannot be read counts by its name, so that reading it gives the reason.
bool is_still_picture(const std::string& path);

// A PNG or JPEG picture (told by its first bytes), decoded to opaque-or-not RGBA as stored
// (JPEG pictures are opaque). Error: the reason alone ("No such file or directory", "it is not
// a PNG or JPEG picture", libpng's or libjpeg's message, the picture-size limit's).
base::Outcome<base::RgbaFrame> read_picture(const std::string& path);

// A still picture as a recording of one frame at 0 ms, for a render to a video output: the
// picture decoders above rather than FFmpeg's image demuxers read it.
class StillPictureSource final : public source::FrameSource {
 public:
  explicit StillPictureSource(base::RgbaFrame picture) : picture_(std::move(picture)) {}
  source::FrameSize frame_size() const override { return {picture_.width, picture_.height}; }
  std::optional<std::uint32_t> frame_rate() const override { return std::nullopt; }
  std::optional<std::uint64_t> frame_count() const override { return 1; }
  source::FrameRead read_next(base::RgbaFrame& frame) override;

 private:
  base::RgbaFrame picture_;
  bool read_ = false;
};

}  // namespace velmora::media
