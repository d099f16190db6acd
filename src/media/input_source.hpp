#pragma once
// Opens the pictures a render frames: a video file, a folder of PNG frames or one picture.
#include <cstdint>
#include <memory>
#include <string>

#include "base/outcome.hpp"
#include "source/frame_source.hpp"
#include "media/video_file_source.hpp"

namespace velmora::media {

// A folder becomes a PngFolderSource at `folder_fps`, a still picture (is_still_picture) a
// StillPictureSource, anything else a VideoFileSource opened with `options`. The error is the
// reason alone ("No such file or directory", "no video stream", ...), for the caller to print as
// "Failed to read input INPUT: <reason>".
base::Outcome<std::unique_ptr<source::FrameSource>> open_input(const std::string& path,
                                                                std::uint32_t folder_fps,
                                                                const VideoOpenOptions& options = {});

}  // namespace velmora::media
