#pragma once
// What a render can write, as one table: each row is a kind of output with the extensions that
// choose it, its default frame rate, the sink that writes it and the words the command line's
// help and errors use for it. Which row a render's OUTPUT path asks for follows from its
// extension (in any case), a trailing slash or an existing folder.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/outcome.hpp"
#include "media/frame_sink.hpp"

namespace velmora::media {

enum class OutputKind {
  Gif,        // .gif: the optimised animated GIF (encode::GifAnimationWriter)
  Mp4,        // .mp4: H.264
  WebM,       // .webm: VP9
  PngFrames,  // a path ending in a slash or naming an existing folder: numbered PNG pictures
  Picture,    // .png, .jpg, .jpeg: one framed still, of a still input (encode::save_image)
};

// What a sink needs beyond the stream's shape.
struct SinkSettings {
  std::uint32_t gif_quality = 80;  // encode::kGifDefaultQuality
};

struct OutputFormat {
  OutputKind kind = OutputKind::Gif;
  std::vector<std::string> extensions;  // lower case, without the dot; none for the frames folder
  std::uint32_t default_fps = 30;       // without --fps (a still keeps one frame whatever it is)
  std::string help;                     // its name in the help: "animated GIF"; empty: not named
  std::string accepted;                 // how a refusal lists it: ".gif"; empty: not listed
  std::function<std::unique_ptr<FrameSink>(const SinkSettings&)> make;
};

// The rows of this program, in the order help and errors list them.
const std::vector<OutputFormat>& output_formats();

// Looks only at the path text and, for a folder, whether it exists; creates nothing.
// Error: "Unsupported output format \".{ext}\" for {path} (use .gif, .mp4, .webm or a folder
// for PNG frames)", or the same with "no file extension" when there is none; the list comes
// from the rows.
base::Outcome<OutputKind> output_kind_for(const std::string& path);
base::Outcome<OutputKind> output_kind_for(const std::string& path, const std::vector<OutputFormat>& formats);

// The row of a kind (the first, if a table has several).
const OutputFormat& output_format(OutputKind kind, const std::vector<OutputFormat>& formats = output_formats());

// The extensions of the listed file rows ("gif", "mp4", "webm"), for the command line's hints.
std::vector<std::string> output_file_extensions(const std::vector<OutputFormat>& formats = output_formats());
// What the help says of an OUTPUT path: "The extension, in any case, chooses the kind: animated
// GIF, H.264 or VP9; a path ending in / or naming an existing folder gets numbered PNG frames."
std::string output_path_help(const std::vector<OutputFormat>& formats = output_formats());

// The sink that writes this kind.
std::unique_ptr<FrameSink> make_frame_sink(OutputKind kind, const SinkSettings& settings = {});

}  // namespace velmora::media
