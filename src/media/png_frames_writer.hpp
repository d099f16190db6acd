#pragma once
// Writes a render as numbered PNG pictures, frame_000001.png, frame_000002.png, …, into a
// folder, which afterwards holds exactly the new frames. They are written into a hidden
// temporary folder first and put in place by finish: a new folder appears complete or not at
// all, and an existing one is replaced whole, the new folder taking its place in one step
// (platform::replace_folder) and the old one then removed. Where a folder cannot be renamed (a
// mount point, the working directory) the frames are built inside it instead and moved in,
// the old frames set aside until every new one is in place. Either way a failed finish leaves
// the folder as it was.
// Replacing a folder whole would take the user's own files with it, so an existing folder is
// only replaced while it holds nothing but frame files (frame_ and six or more digits, .png):
// anything else, a note, a subfolder, a link, makes open (and finish, should it appear
// meanwhile) refuse with the name of what is in the way.
#include <cstdint>
#include <filesystem>
#include <string>

#include "media/frame_sink.hpp"

namespace velmora::media {

// "frame_000001.png" for the first frame (number 1).
std::string frame_file_name(std::uint64_t number);

class PngFramesWriter final : public FrameSink {
 public:
  PngFramesWriter() = default;
  ~PngFramesWriter() override;
  PngFramesWriter(const PngFramesWriter&) = delete;
  PngFramesWriter& operator=(const PngFramesWriter&) = delete;

  // `path` names the folder (with or without a trailing slash): an existing one of frames, or
  // a new one in an existing parent. A link to a folder is kept and the folder replaced, as
  // platform::resolve_output_target follows links. Only the shape's size is used.
  // Error: "Failed to create output folder {path}: {reason}".
  base::Status open(const std::string& path, const StreamShape& shape) override;
  // Error: "Failed to write {folder}/frame_NNNNNN.png: {reason}" (the system's, such as "No
  // space left on device") or "Failed to write frame {n}: {reason}"; the writer is then aborted.
  base::Status add_frame(const base::RgbaFrame& frame) override;
  // Puts the frames in place and returns the sum of their sizes.
  // Error: "Failed to finish output folder {path}: {reason}".
  base::Outcome<std::uint64_t> finish() override;
  void abort() override;

 private:
  std::string path_;
  std::filesystem::path target_;   // the real folder, links followed
  std::filesystem::path staging_;  // empty when not open
  bool target_existed_ = false;
  bool in_place_ = false;          // staging inside the target: the frames are moved in one by one
  StreamShape shape_;
  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
};

// Test hook: the k-th rename that a finish into an existing folder makes (counting from 1)
// fails as if the file system refused it; 0 turns it off. Not thread-safe: tests only.
void fail_move_for_testing(std::uint64_t k);

}  // namespace velmora::media
