#include "media/png_folder_source.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>

#include "base/text.hpp"
#include "media/picture_file.hpp"
#include "media/picture_limits.hpp"

namespace velmora::media {

using source::FrameRead;
using source::FrameSize;
using base::RgbaFrame;
namespace fs = std::filesystem;

namespace {

bool has_png_extension(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return tail == ".png";
}

std::string size_text(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

base::Outcome<std::unique_ptr<PngFolderSource>> PngFolderSource::open(const std::string& folder,
                                                                      std::uint32_t fps) {
  if (fps == 0) return base::unexpected("the frame rate must be at least 1");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return base::unexpected(ec.message());
  std::vector<std::pair<std::string, std::string>> found;  // file name, full path
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::unexpected(ec.message());
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (has_png_extension(name)) found.emplace_back(std::move(name), it->path().string());
  }
  if (ec) return base::unexpected(ec.message());
  if (found.empty()) return base::unexpected("no .png files in the folder");
  // Numbered frames rarely carry leading zeros enough for byte order ("f10" before "f2").
  std::sort(found.begin(), found.end(),
            [](const auto& x, const auto& y) { return base::natural_compare(x.first, y.first) < 0; });
  std::vector<std::string> files;
  files.reserve(found.size());
  for (auto& f : found) files.push_back(std::move(f.second));

  PngFile first(files.front());
  if (!first.opened())
    return base::unexpected(fs::path(files.front()).filename().string() + ": " + first.message());
  if (auto oversized = oversized_picture(first.width(), first.height()))
    return base::unexpected(fs::path(files.front()).filename().string() + " " + *oversized);
  const FrameSize size{first.width(), first.height()};
  return std::unique_ptr<PngFolderSource>(new PngFolderSource(std::move(files), size, fps));
}

FrameRead PngFolderSource::read_next(RgbaFrame& frame) {
  if (error_) return FrameRead::failure(*error_);
  if (next_ >= files_.size()) return FrameRead::end();
  const std::string& path = files_[next_];
  const std::string name = fs::path(path).filename().string();
  PngFile reader(path);
  if (!reader.opened()) {
    error_ = name + ": " + reader.message();
    return FrameRead::failure(*error_);
  }
  if (reader.width() != size_.width || reader.height() != size_.height) {
    error_ = name + " is " + size_text(reader.width(), reader.height()) + ", the first frame is " +
             size_text(size_.width, size_.height);
    return FrameRead::failure(*error_);
  }
  if (auto problem = reader.read_rgba(frame)) {
    error_ = name + *problem;
    return FrameRead::failure(*error_);
  }
  const std::uint64_t ms = static_cast<std::uint64_t>(next_) * 1000 / fps_;
  ++next_;
  return FrameRead::frame(ms);
}

}  // namespace velmora::media
