#pragma once
// Writes a render as numbered PNG pictures, frame_000001.png, frame_000002.png, …, into a
// folder. They are written into a hidden temporary folder first and moved into place by
// finish: a new folder appears complete or not at all; into an existing folder the frames are
// moved one by one, replacing same-named files, and nothing else in it is touched. The files
// they replace are kept aside until every frame is in place, so a failed finish leaves the
// folder as it was; a folder or link where a frame must go fails it before anything moves.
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

  // `path` names the folder (with or without a trailing slash): an existing one, or a new one
  // in an existing parent. Only the shape's size is used.
  // Error: "Failed to create output folder {path}: {reason}".
  base::Status open(const std::string& path, const StreamShape& shape) override;
  // Error: "Failed to save image {file}: {reason}" or "Failed to write frame {n}: {reason}";
  // the writer is then aborted.
  base::Status add_frame(const base::RgbaFrame& frame) override;
  // Moves the frames into place and returns the sum of their sizes.
  // Error: "Failed to finish output folder {path}: {reason}".
  base::Outcome<std::uint64_t> finish() override;
  void abort() override;

 private:
  std::string path_;
  std::filesystem::path target_;
  std::filesystem::path staging_;  // empty when not open
  bool target_existed_ = false;
  StreamShape shape_;
  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
};

// Test hook: the k-th rename that a finish into an existing folder makes (counting from 1)
// fails as if the file system refused it; 0 turns it off. Not thread-safe: tests only.
void fail_move_for_testing(std::uint64_t k);

}  // namespace velmora::media
