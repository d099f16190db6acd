#include "media/input_source.hpp"

#include <filesystem>
#include <system_error>

#include "media/png_folder_source.hpp"
#include "media/video_file_source.hpp"

namespace velmora::media {

studio::Outcome<std::unique_ptr<capture::FrameSource>> open_input(const std::string& path,
                                                                  std::uint32_t folder_fps) {
  using Result = studio::Outcome<std::unique_ptr<capture::FrameSource>>;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found)
    return Result::failure(std::make_error_code(std::errc::no_such_file_or_directory).message());
  if (ec) return Result::failure(ec.message());
  if (status.type() == std::filesystem::file_type::directory) {
    auto folder = PngFolderSource::open(path, folder_fps);
    if (!folder.ok()) return Result::failure(folder.error());
    return Result::success(std::move(folder.value()));
  }
  auto video = VideoFileSource::open(path);
  if (!video.ok()) return Result::failure(video.error());
  return Result::success(std::move(video.value()));
}

}  // namespace velmora::media
