#include "media/output_kind.hpp"

#include <filesystem>
#include <system_error>

#include "media/png_frames_writer.hpp"
#include "media/video_writer.hpp"

namespace velmora::media {
namespace {

constexpr const char* kAccepted = "use .gif, .mp4, .webm or a folder for PNG frames";

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

base::Outcome<OutputKind> output_kind_for(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  std::error_code ec;
  if (!path.empty() && (!p.has_filename() || fs::is_directory(p, ec)))
    return OutputKind::PngFrames;
  const std::string ext = p.extension().string();
  if (ext.size() <= 1)
    return base::unexpected("Unsupported output format: " + path + " has no file extension (" +
                                                kAccepted + ")");
  const std::string e = ascii_lower(ext.substr(1));
  if (e == "gif") return OutputKind::Gif;
  if (e == "mp4") return OutputKind::Mp4;
  if (e == "webm") return OutputKind::WebM;
  if (e == "png" || e == "jpg" || e == "jpeg") return OutputKind::Picture;
  return base::unexpected("Unsupported output format \"" + ext + "\" for " + path + " (" +
                                              kAccepted + ")");
}

std::unique_ptr<FrameSink> make_frame_sink(OutputKind kind) {
  switch (kind) {
    case OutputKind::Mp4:
      return std::make_unique<VideoWriter>(VideoFormat::Mp4);
    case OutputKind::WebM:
      return std::make_unique<VideoWriter>(VideoFormat::WebM);
    case OutputKind::PngFrames:
      return std::make_unique<PngFramesWriter>();
    case OutputKind::Gif:
    case OutputKind::Picture:
      break;
  }
  return nullptr;
}

}  // namespace velmora::media
