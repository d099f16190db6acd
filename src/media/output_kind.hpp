#pragma once
// Which kind of output a render's OUTPUT path asks for, from its extension (in any case), a
// trailing slash or an existing folder.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/outcome.hpp"
#include "media/frame_sink.hpp"

namespace velmora::media {

enum class OutputKind {
  Gif,        // .gif: the animated GIF writer, not a FrameSink of this module
  Mp4,        // .mp4: H.264
  WebM,       // .webm: VP9
  PngFrames,  // a path ending in a slash or naming an existing folder: numbered PNG pictures
  Picture,    // .png, .jpg, .jpeg: one framed still, of a still input (encode::save_image)
};

// The file extensions output_kind_for accepts (in any case), as its error message lists them.
inline constexpr std::array<std::string_view, 3> kOutputFileExtensions{"gif", "mp4", "webm"};

// Looks only at the path text and, for a folder, whether it exists; creates nothing.
// Error: "Unsupported output format \".{ext}\" for {path} (use .gif, .mp4, .webm or a folder
// for PNG frames)", or the same with "no file extension" when there is none.
base::Outcome<OutputKind> output_kind_for(const std::string& path);

// The sink that writes this kind; nullptr for Gif and Picture, which are written elsewhere.
std::unique_ptr<FrameSink> make_frame_sink(OutputKind kind);

}  // namespace velmora::media
