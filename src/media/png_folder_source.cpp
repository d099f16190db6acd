#include "media/png_folder_source.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace velmora::media {

using capture::FrameRead;
using capture::FrameSize;
using capture::RgbaFrame;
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

// libpng's simplified reader: reports errors in the image's message, never by longjmp here.
class PngReader {
 public:
  explicit PngReader(const std::string& path) {
    std::memset(&image_, 0, sizeof image_);
    image_.version = PNG_IMAGE_VERSION;
    ok_ = png_image_begin_read_from_file(&image_, path.c_str()) != 0;
  }
  ~PngReader() { png_image_free(&image_); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  bool opened() const { return ok_; }
  std::string message() const { return image_.message[0] ? image_.message : "cannot read the PNG file"; }
  std::uint32_t width() const { return image_.width; }
  std::uint32_t height() const { return image_.height; }

  bool read_rgba(RgbaFrame& frame) {
    image_.format = PNG_FORMAT_RGBA;
    frame.width = image_.width;
    frame.height = image_.height;
    frame.pixels.resize(PNG_IMAGE_SIZE(image_));
    ok_ = png_image_finish_read(&image_, nullptr, frame.pixels.data(), 0, nullptr) != 0;
    return ok_;
  }

 private:
  png_image image_;
  bool ok_ = false;
};

}  // namespace

studio::Outcome<std::unique_ptr<PngFolderSource>> PngFolderSource::open(const std::string& folder,
                                                                        std::uint32_t fps) {
  using Result = studio::Outcome<std::unique_ptr<PngFolderSource>>;
  if (fps == 0) return Result::failure("the frame rate must be at least 1");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Result::failure(ec.message());
  std::vector<std::pair<std::string, std::string>> found;  // file name, full path
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Result::failure(ec.message());
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (has_png_extension(name)) found.emplace_back(std::move(name), it->path().string());
  }
  if (ec) return Result::failure(ec.message());
  if (found.empty()) return Result::failure("no .png files in the folder");
  // std::string compares its characters as unsigned bytes, which is the order wanted.
  std::sort(found.begin(), found.end());
  std::vector<std::string> files;
  files.reserve(found.size());
  for (auto& f : found) files.push_back(std::move(f.second));

  PngReader first(files.front());
  if (!first.opened())
    return Result::failure(fs::path(files.front()).filename().string() + ": " + first.message());
  const FrameSize size{first.width(), first.height()};
  return Result::success(std::unique_ptr<PngFolderSource>(new PngFolderSource(std::move(files), size, fps)));
}

FrameRead PngFolderSource::read_next(RgbaFrame& frame) {
  if (error_) return FrameRead::failure(*error_);
  if (next_ >= files_.size()) return FrameRead::end();
  const std::string& path = files_[next_];
  const std::string name = fs::path(path).filename().string();
  PngReader reader(path);
  if (!reader.opened()) {
    error_ = name + ": " + reader.message();
    return FrameRead::failure(*error_);
  }
  if (reader.width() != size_.width || reader.height() != size_.height) {
    error_ = name + " is " + size_text(reader.width(), reader.height()) + ", the first frame is " +
             size_text(size_.width, size_.height);
    return FrameRead::failure(*error_);
  }
  if (!reader.read_rgba(frame)) {
    error_ = name + ": " + reader.message();
    return FrameRead::failure(*error_);
  }
  const std::uint64_t ms = static_cast<std::uint64_t>(next_) * 1000 / fps_;
  ++next_;
  return FrameRead::frame(ms);
}

}  // namespace velmora::media
