#include "media/png_frames_writer.hpp"

#include <cstdio>
#include <random>
#include <system_error>

#include "studio/image_writer.hpp"

namespace velmora::media {
namespace fs = std::filesystem;
namespace {

// A fresh hidden folder inside `parent`, whose name starts with `stem`.
fs::path make_staging_folder(const fs::path& parent, const std::string& stem, std::error_code& ec) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix(6, 'X');
    for (auto& c : suffix) c = kChars[rng() % (sizeof kChars - 1)];
    std::string name(".");
    name.append(stem, 0, 200).append(".").append(suffix).append(".tmp");
    fs::path candidate = parent / name;
    ec.clear();
    if (fs::create_directory(candidate, ec)) return candidate;
    if (ec) return {};
    // Exists already: another name.
  }
  ec = std::make_error_code(std::errc::file_exists);
  return {};
}

}  // namespace

std::string frame_file_name(std::uint64_t number) {
  char name[40];
  std::snprintf(name, sizeof name, "frame_%06llu.png", static_cast<unsigned long long>(number));
  return name;
}

PngFramesWriter::~PngFramesWriter() { abort(); }

studio::Status PngFramesWriter::open(const std::string& path, const StreamShape& shape) {
  abort();
  auto fail = [&](std::string reason) {  // a copy: abort frees what it may refer to
    abort();
    return studio::Status::failure("Failed to create output folder " + path + ": " + reason);
  };
  if (path.empty()) return fail("the path is empty");
  if (path.find('\0') != std::string::npos) return fail("the path contains a NUL byte");
  if (shape.width == 0 || shape.height == 0) return fail("the picture has no pixels");

  fs::path target(path);
  // "out/" and "out" name the same folder; the parent of "out" is where a new one is made.
  while (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  const bool exists = fs::exists(status);
  if (exists && !fs::is_directory(status)) return fail("it exists and is not a folder");

  fs::path staging;
  if (exists) {
    // Inside the folder itself: the frames then move on one file system, also for "." or a
    // mount point, and nothing is needed from the folder's parent.
    staging = make_staging_folder(target, "velmora-frames", ec);
  } else {
    const fs::path name = target.filename();
    if (name == "." || name == "..") return fail("it does not exist");
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    const fs::file_status parent_status = fs::status(parent, ec);
    if (ec || !fs::is_directory(parent_status))
      return fail("the folder " + parent.string() + " that should hold it " +
                  (ec ? std::string("cannot be used: ") + ec.message() : std::string("is not a folder")));
    staging = make_staging_folder(parent, name.string(), ec);
  }
  if (staging.empty()) return fail(ec.message());

  path_ = path;
  target_ = target;
  staging_ = staging;
  target_existed_ = exists;
  shape_ = shape;
  frames_ = 0;
  bytes_ = 0;
  return studio::ok_status();
}

studio::Status PngFramesWriter::add_frame(const capture::RgbaFrame& frame) {
  const std::uint64_t number = frames_ + 1;
  auto fail = [&](std::string message) {
    abort();
    return studio::Status::failure(message);
  };
  if (staging_.empty()) return fail("Failed to write frame " + std::to_string(number) + ": the folder is not open");
  if (frame.width != shape_.width || frame.height != shape_.height)
    return fail("Failed to write frame " + std::to_string(number) + ": the frame is " +
                std::to_string(frame.width) + "x" + std::to_string(frame.height) + " but the render is " +
                std::to_string(shape_.width) + "x" + std::to_string(shape_.height));
  const auto saved = studio::save_image(frame, (staging_ / frame_file_name(number)).string());
  if (!saved.ok()) return fail(saved.error());
  bytes_ += saved.value();
  frames_ = number;
  return studio::ok_status();
}

studio::Outcome<std::uint64_t> PngFramesWriter::finish() {
  const std::string path = path_;
  auto fail = [&](std::string reason) {  // a copy: abort frees what it may refer to
    abort();
    return studio::Outcome<std::uint64_t>::failure("Failed to finish output folder " + path + ": " + reason);
  };
  if (staging_.empty()) return fail("the folder is not open");
  if (frames_ == 0) return fail("no frames were added");
  std::error_code ec;
  if (target_existed_) {
    for (std::uint64_t n = 1; n <= frames_; ++n) {
      const std::string name = frame_file_name(n);
      fs::rename(staging_ / name, target_ / name, ec);
      if (ec) return fail("cannot move " + name + " into place: " + ec.message());
    }
    fs::remove(staging_, ec);  // empty now; a leftover is only a hidden empty folder
  } else {
    fs::rename(staging_, target_, ec);
    if (ec) return fail("cannot move the frames into place: " + ec.message());
  }
  staging_.clear();
  const std::uint64_t bytes = bytes_;
  abort();
  return studio::Outcome<std::uint64_t>::success(bytes);
}

void PngFramesWriter::abort() {
  if (!staging_.empty()) {
    std::error_code ec;
    fs::remove_all(staging_, ec);
  }
  staging_.clear();
  target_.clear();
  path_.clear();
  frames_ = 0;
  bytes_ = 0;
}

}  // namespace velmora::media
