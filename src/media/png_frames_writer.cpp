#include "media/png_frames_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include "encode/image_writer.hpp"

namespace velmora::media {
namespace fs = std::filesystem;
namespace {

std::uint64_t g_fail_move = 0;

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

// Where a file that a new frame replaces waits, inside the staging folder, until all frames
// are in place.
std::string set_aside_name(const std::string& frame) { return "replaced_" + frame; }

// Moves frames 1..count from `staging` into the existing folder `target` so that a failure
// part-way leaves the folder as it was: the files they replace are first moved aside into the
// staging folder, and a failed move puts them back and takes the new frames away again. Empty
// on success, else the reason; `kept_aside` is set when some could not be put back and are
// still in the staging folder.
std::string move_frames_in(const fs::path& staging, const fs::path& target, std::uint64_t count,
                           bool& kept_aside) {
  std::uint64_t moves = 0;
  auto move = [&](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (++moves == g_fail_move) return std::make_error_code(std::errc::io_error);
    fs::rename(from, to, ec);
    return ec;
  };
  // Only plain files are replaced: a folder or link in the way could not be moved back over
  // a new frame without the risk of losing what it holds.
  std::vector<bool> replaces(count + 1, false);
  for (std::uint64_t n = 1; n <= count; ++n) {
    const std::string name = frame_file_name(n);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target / name, ec);
    if (status.type() == fs::file_type::not_found) continue;
    if (ec) return "cannot look at " + name + ": " + ec.message();
    if (status.type() != fs::file_type::regular) return name + " is in the way and is not a regular file";
    replaces[n] = true;
  }

  std::string trouble;  // what could not be put back
  auto put_back = [&](std::uint64_t n) {
    const std::string name = frame_file_name(n);
    std::error_code ec;
    if (replaces[n]) {
      fs::rename(staging / set_aside_name(name), target / name, ec);
    } else {
      fs::remove(target / name, ec);  // a new frame where there was none
    }
    if (ec && trouble.empty()) trouble = name + ": " + ec.message();
  };
  auto undo = [&](std::string reason, std::uint64_t set_aside, std::uint64_t moved_in) {
    for (std::uint64_t n = 1; n <= std::max(set_aside, moved_in); ++n)
      if (n <= moved_in || replaces[n]) put_back(n);
    if (trouble.empty()) return reason;
    kept_aside = true;
    return reason + "; the replaced files could not all be put back (" + trouble + ") and are kept in " +
           staging.string();
  };

  for (std::uint64_t n = 1; n <= count; ++n) {
    if (!replaces[n]) continue;
    const std::string name = frame_file_name(n);
    if (const std::error_code ec = move(target / name, staging / set_aside_name(name)))
      return undo("cannot move " + name + " aside: " + ec.message(), n - 1, 0);
    // Changed since the look: put back as it is.
    std::error_code look;
    if (fs::symlink_status(staging / set_aside_name(name), look).type() != fs::file_type::regular)
      return undo(name + " is in the way and is not a regular file", n, 0);
  }
  for (std::uint64_t n = 1; n <= count; ++n) {
    const std::string name = frame_file_name(n);
    if (const std::error_code ec = move(staging / name, target / name))
      return undo("cannot move " + name + " into place: " + ec.message(), count, n - 1);
  }
  return {};
}

}  // namespace

void fail_move_for_testing(std::uint64_t k) { g_fail_move = k; }

std::string frame_file_name(std::uint64_t number) {
  char name[40];
  std::snprintf(name, sizeof name, "frame_%06llu.png", static_cast<unsigned long long>(number));
  return name;
}

PngFramesWriter::~PngFramesWriter() { abort(); }

base::Status PngFramesWriter::open(const std::string& path, const StreamShape& shape) {
  abort();
  auto fail = [&](std::string reason) {  // a copy: abort frees what it may refer to
    abort();
    return base::unexpected("Failed to create output folder " + path + ": " + reason);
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
  return {};
}

base::Status PngFramesWriter::add_frame(const base::RgbaFrame& frame) {
  const std::uint64_t number = frames_ + 1;
  auto fail = [&](std::string message) {
    abort();
    return base::unexpected(message);
  };
  if (staging_.empty()) return fail("Failed to write frame " + std::to_string(number) + ": the folder is not open");
  if (frame.width != shape_.width || frame.height != shape_.height)
    return fail("Failed to write frame " + std::to_string(number) + ": the frame is " +
                std::to_string(frame.width) + "x" + std::to_string(frame.height) + " but the render is " +
                std::to_string(shape_.width) + "x" + std::to_string(shape_.height));
  const auto saved = encode::save_image(frame, (staging_ / frame_file_name(number)).string());
  if (!saved.has_value()) return fail(saved.error());
  bytes_ += saved.value();
  frames_ = number;
  return {};
}

base::Outcome<std::uint64_t> PngFramesWriter::finish() {
  const std::string path = path_;
  auto fail = [&](std::string reason) {  // a copy: abort frees what it may refer to
    abort();
    return base::unexpected("Failed to finish output folder " + path + ": " + reason);
  };
  if (staging_.empty()) return fail("the folder is not open");
  if (frames_ == 0) return fail("no frames were added");
  std::error_code ec;
  if (target_existed_) {
    bool kept_aside = false;
    if (const std::string reason = move_frames_in(staging_, target_, frames_, kept_aside); !reason.empty()) {
      if (kept_aside) staging_.clear();  // holds the user's files now: not to be removed
      return fail(reason);
    }
    // Only now are the replaced files no longer needed; a leftover is only a hidden folder.
    fs::remove_all(staging_, ec);
  } else {
    fs::rename(staging_, target_, ec);
    if (ec) return fail("cannot move the frames into place: " + ec.message());
  }
  staging_.clear();
  const std::uint64_t bytes = bytes_;
  abort();
  return bytes;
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
