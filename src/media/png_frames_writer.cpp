#include "media/png_frames_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include "encode/image_writer.hpp"
#include "platform/folder_swap.hpp"
#include "platform/output_file.hpp"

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

bool is_frame_name(const std::string& name) {
  constexpr std::size_t kPrefix = 6, kSuffix = 4, kDigits = 6;  // "frame_", ".png", at least six
  if (name.size() < kPrefix + kDigits + kSuffix || name.rfind("frame_", 0) != 0 ||
      name.compare(name.size() - kSuffix, kSuffix, ".png") != 0)
    return false;
  return std::all_of(name.begin() + kPrefix, name.end() - kSuffix, [](char c) { return c >= '0' && c <= '9'; });
}

// What a folder holds: its frame files, and the first (by name) and count of everything else.
struct Contents {
  std::vector<std::string> frames;
  std::string first_other;
  std::size_t others = 0;
  std::string error;  // the folder could not be read
};

// `skip` is the writer's own staging folder, when it lies inside.
Contents contents_of(const fs::path& folder, const fs::path& skip = {}) {
  Contents c;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!skip.empty() && it->path() == skip) continue;
    std::error_code look;
    if (is_frame_name(name) && it->symlink_status(look).type() == fs::file_type::regular) {
      c.frames.push_back(name);
      continue;
    }
    if (c.others++ == 0 || name < c.first_other) c.first_other = name;
  }
  if (ec) c.error = ec.message();
  return c;
}

std::string others_reason(const Contents& c) {
  return "it holds " + c.first_other +
         (c.others > 1 ? " and " + std::to_string(c.others - 1) + " other entries" : std::string()) +
         " besides frame pictures; a frames folder is replaced whole, so only one that holds nothing but "
         "frame_NNNNNN.png files is replaced (move the rest away or choose another folder)";
}

// Where an old frame waits, inside the staging folder, until all new frames are in place.
std::string set_aside_name(const std::string& frame) { return "replaced_" + frame; }

// For a folder that cannot be replaced whole: moves frames 1..count from `staging` into
// `target`, after setting every old frame in `old` aside into the staging folder, so that the
// folder ends with exactly the new frames and a failure part-way leaves it as it was: the old
// frames are put back and the new ones taken away again. Empty on success, else the reason;
// `kept_aside` is set when some could not be put back and are still in the staging folder.
std::string move_frames_in(const fs::path& staging, const fs::path& target, std::uint64_t count,
                           const std::vector<std::string>& old, bool& kept_aside) {
  std::uint64_t moves = 0;
  auto move = [&](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (++moves == g_fail_move) return std::make_error_code(std::errc::io_error);
    fs::rename(from, to, ec);
    return ec;
  };
  std::string trouble;  // what could not be put back
  auto undo = [&](std::string reason, std::size_t set_aside, std::uint64_t moved_in) {
    for (std::uint64_t n = 1; n <= moved_in; ++n) {
      std::error_code ec;
      fs::remove(target / frame_file_name(n), ec);
      if (ec && trouble.empty()) trouble = frame_file_name(n) + ": " + ec.message();
    }
    for (std::size_t i = 0; i < set_aside; ++i) {
      std::error_code ec;
      fs::rename(staging / set_aside_name(old[i]), target / old[i], ec);
      if (ec && trouble.empty()) trouble = old[i] + ": " + ec.message();
    }
    if (trouble.empty()) return reason;
    kept_aside = true;
    return reason + "; the replaced files could not all be put back (" + trouble + ") and are kept in " +
           staging.string();
  };

  for (std::size_t i = 0; i < old.size(); ++i) {
    if (const std::error_code ec = move(target / old[i], staging / set_aside_name(old[i])))
      return undo("cannot move " + old[i] + " aside: " + ec.message(), i, 0);
  }
  for (std::uint64_t n = 1; n <= count; ++n) {
    const std::string name = frame_file_name(n);
    if (const std::error_code ec = move(staging / name, target / name))
      return undo("cannot move " + name + " into place: " + ec.message(), old.size(), n - 1);
  }
  return {};
}

// The old folder, once replaced: its frames and then the folder itself. Anything else that got
// in after the last look keeps the folder (under its hidden name) rather than being deleted.
void remove_old_folder(const fs::path& old) {
  for (const std::string& frame : contents_of(old).frames) {
    std::error_code ec;
    fs::remove(old / frame, ec);
  }
  std::error_code ec;
  fs::remove(old, ec);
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
  if (!exists) {
    const fs::path name = target.filename();
    if (name == "." || name == "..") return fail("it does not exist");
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    const fs::file_status parent_status = fs::status(parent, ec);
    if (ec || !fs::is_directory(parent_status))
      return fail("the folder " + parent.string() + " that should hold it " +
                  (ec ? std::string("cannot be used: ") + ec.message() : std::string("is not a folder")));
  }
  // The links on the way are followed as for any output: a planted one is not.
  const auto resolved = platform::resolve_output_target(target.string());
  if (!resolved.has_value()) return fail(resolved.error());
  const fs::path real(resolved.value().path);

  fs::path staging;
  bool in_place = false;
  if (exists) {
    const Contents contents = contents_of(real);
    if (!contents.error.empty()) return fail(contents.error);
    if (contents.others > 0) return fail(others_reason(contents));
    // Beside the folder, so that it can take the folder's place; inside it where it cannot
    // (then the frames move on one file system, and nothing is needed from the parent).
    in_place = !platform::folder_can_be_replaced(real.string());
    if (!in_place) {
      staging = make_staging_folder(real.parent_path(), real.filename().string(), ec);
      in_place = staging.empty();
    }
    if (in_place) staging = make_staging_folder(real, "velmora-frames", ec);
  } else {
    staging = make_staging_folder(real.parent_path(), real.filename().string(), ec);
  }
  if (staging.empty()) return fail(ec.message());

  path_ = path;
  target_ = real;
  staging_ = staging;
  target_existed_ = exists;
  in_place_ = in_place;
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
  const std::string staged = (staging_ / frame_file_name(number)).string();
  const auto saved = encode::save_image(frame, staged);
  if (!saved.has_value()) {
    // Named where the user looks for it, not in the hidden folder that is about to go.
    std::string reason = saved.error();
    const std::string prefix = "Failed to save image " + staged + ": ";
    if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
    return fail("Failed to write " + (fs::path(path_) / frame_file_name(number)).string() + ": " + reason);
  }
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
  if (target_existed_ && in_place_) {
    const Contents contents = contents_of(target_, staging_);
    if (!contents.error.empty()) return fail(contents.error);
    bool kept_aside = false;
    if (const std::string reason = move_frames_in(staging_, target_, frames_, contents.frames, kept_aside);
        !reason.empty()) {
      if (kept_aside) staging_.clear();  // holds the user's files now: not to be removed
      return fail(reason);
    }
    // Only now are the old frames no longer needed; a leftover is only a hidden folder.
    fs::remove_all(staging_, ec);
  } else if (target_existed_) {
    // Something may have been put in since open: it would go with the old folder.
    const Contents contents = contents_of(target_);
    if (!contents.error.empty()) return fail(contents.error);
    if (contents.others > 0) return fail(others_reason(contents));
    if (g_fail_move == 1) return fail("cannot put the new folder in place: " + std::make_error_code(std::errc::io_error).message());
    const auto old = platform::replace_folder(staging_.string(), target_.string());
    if (!old.has_value()) return fail("cannot put the new folder in place: " + old.error());
    staging_.clear();
    remove_old_folder(old.value());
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
  in_place_ = false;
  frames_ = 0;
  bytes_ = 0;
}

}  // namespace velmora::media
