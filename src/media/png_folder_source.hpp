#pragma once
// A folder of PNG pictures played as frames at a constant rate.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.hpp"
#include "source/frame_source.hpp"

namespace velmora::media {

// Every regular file in the folder whose name ends in ".png" (any case), in the natural order
// of the file names (base::natural_compare: "f2" before "f10"), frame k at k * 1000 / fps ms.
// All frames must have the first one's size.
class PngFolderSource final : public source::FrameSource {
 public:
  // Lists the folder and reads the first picture's size. Fails for an unreadable folder,
  // one without PNG files, a first file that is no readable PNG, or fps 0.
  static base::Outcome<std::unique_ptr<PngFolderSource>> open(const std::string& folder,
                                                              std::uint32_t fps);

  source::FrameSize frame_size() const override { return size_; }
  std::optional<std::uint32_t> frame_rate() const override { return fps_; }
  std::optional<std::uint64_t> frame_count() const override { return files_.size(); }
  // Decodes the next file to RGBA as stored (alpha included). A file that is no PNG or has
  // another size than the first is a failure naming it.
  source::FrameRead read_next(base::RgbaFrame& frame) override;

  const std::vector<std::string>& files() const { return files_; }

 private:
  PngFolderSource(std::vector<std::string> files, source::FrameSize size, std::uint32_t fps)
      : files_(std::move(files)), size_(size), fps_(fps) {}

  std::vector<std::string> files_;  // full paths, in playing order
  source::FrameSize size_;
  std::uint32_t fps_;
  std::size_t next_ = 0;
  std::optional<std::string> error_;
};

}  // namespace velmora::media
