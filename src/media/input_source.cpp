#include "media/input_source.hpp"

#include <filesystem>
#include <system_error>

#include "media/picture_file.hpp"
#include "media/png_folder_source.hpp"
#include "media/video_file_source.hpp"

namespace velmora::media {

base::Outcome<std::unique_ptr<source::FrameSource>> open_input(const std::string& path,
                                                                std::uint32_t folder_fps,
                                                                const VideoOpenOptions& options) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found)
    return base::unexpected(std::make_error_code(std::errc::no_such_file_or_directory).message());
  if (ec) return base::unexpected(ec.message());
  if (status.type() == std::filesystem::file_type::directory) {
    auto folder = PngFolderSource::open(path, folder_fps);
    if (!folder.has_value()) return base::unexpected(folder.error());
    return std::move(folder.value());
  }
  if (is_still_picture(path)) {
    auto picture = read_picture(path);
    if (!picture.has_value()) return base::unexpected(picture.error());
    return std::make_unique<StillPictureSource>(std::move(picture.value()));
  }
  auto video = VideoFileSource::open(path, options);
  if (!video.has_value()) return base::unexpected(video.error());
  return std::move(video.value());
}

}  // namespace velmora::media
