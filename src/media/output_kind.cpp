#include "media/output_kind.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "encode/gif_animation.hpp"
#include "encode/image_writer.hpp"
#include "media/png_frames_writer.hpp"
#include "media/video_writer.hpp"

namespace velmora::media {
namespace {

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "a, b or c".
std::string listing(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
    out += items[i];
  }
  return out;
}

// The optimised animated GIF as a sink: its frame rate from the shape, its quality from the
// settings.
class GifSink final : public FrameSink {
 public:
  explicit GifSink(std::uint32_t quality) : quality_(quality) {}
  base::Status open(const std::string& path, const StreamShape& shape) override {
    writer_ = std::make_unique<encode::GifAnimationWriter>();
    encode::GifAnimationOptions options;
    options.fps = shape.frames_per_second;
    options.quality = quality_;
    return writer_->open(path, options);
  }
  base::Status add_frame(const base::RgbaFrame& frame) override { return writer_->add_frame(frame); }
  base::Status add_shared_frame(const std::shared_ptr<const base::RgbaFrame>& frame) override {
    return writer_->add_frame(frame);
  }
  base::Outcome<std::uint64_t> finish() override { return writer_->finish(); }
  // An unfinished writer abandons its temporary file when destroyed.
  void abort() override { writer_.reset(); }

 private:
  std::uint32_t quality_;
  std::unique_ptr<encode::GifAnimationWriter> writer_;
};

// One still picture: the frame is kept and written, whole, by finish.
class StillSink final : public FrameSink {
 public:
  base::Status open(const std::string& path, const StreamShape&) override {
    path_ = path;
    frame_.reset();
    return {};
  }
  base::Status add_frame(const base::RgbaFrame& frame) override {
    frame_ = frame;
    return {};
  }
  base::Outcome<std::uint64_t> finish() override {
    if (!frame_) return base::unexpected("Failed to save image " + path_ + ": no picture");
    auto bytes = encode::save_image(*frame_, path_);
    frame_.reset();
    return bytes;
  }
  void abort() override { frame_.reset(); }

 private:
  std::string path_;
  std::optional<base::RgbaFrame> frame_;
};

}  // namespace

const std::vector<OutputFormat>& output_formats() {
  static const std::vector<OutputFormat> formats{
      {OutputKind::Gif, {"gif"}, 15, "animated GIF", ".gif",
       [](const SinkSettings& s) -> std::unique_ptr<FrameSink> { return std::make_unique<GifSink>(s.gif_quality); }},
      {OutputKind::Mp4, {"mp4"}, 30, "H.264", ".mp4",
       [](const SinkSettings&) -> std::unique_ptr<FrameSink> { return std::make_unique<VideoWriter>(VideoFormat::Mp4); }},
      {OutputKind::WebM, {"webm"}, 30, "VP9", ".webm",
       [](const SinkSettings&) -> std::unique_ptr<FrameSink> { return std::make_unique<VideoWriter>(VideoFormat::WebM); }},
      {OutputKind::PngFrames, {}, 15, "numbered PNG frames", "a folder for PNG frames",
       [](const SinkSettings&) -> std::unique_ptr<FrameSink> { return std::make_unique<PngFramesWriter>(); }},
      // Named apart, in the messages about still inputs: a still is no recording's output.
      // Its rate is only checked, like any: a still has one frame.
      {OutputKind::Picture, {"png", "jpg", "jpeg"}, 30, "", "",
       [](const SinkSettings&) -> std::unique_ptr<FrameSink> { return std::make_unique<StillSink>(); }},
  };
  return formats;
}

base::Outcome<OutputKind> output_kind_for(const std::string& path) { return output_kind_for(path, output_formats()); }

base::Outcome<OutputKind> output_kind_for(const std::string& path, const std::vector<OutputFormat>& formats) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  std::error_code ec;
  std::optional<OutputKind> folder;
  std::vector<std::string> accepted;
  for (const OutputFormat& f : formats) {
    if (f.extensions.empty() && !folder) folder = f.kind;
    if (!f.accepted.empty()) accepted.push_back(f.accepted);
  }
  const std::string use = "use " + listing(accepted);
  if (folder && !path.empty() && (!p.has_filename() || fs::is_directory(p, ec))) return *folder;
  const std::string ext = p.extension().string();
  if (ext.size() <= 1)
    return base::unexpected("Unsupported output format: " + path + " has no file extension (" + use + ")",
                            base::ErrorKind::Unsupported);
  const std::string e = ascii_lower(ext.substr(1));
  for (const OutputFormat& f : formats)
    for (const std::string& x : f.extensions)
      if (x == e) return f.kind;
  return base::unexpected("Unsupported output format \"" + ext + "\" for " + path + " (" + use + ")",
                          base::ErrorKind::Unsupported);
}

const OutputFormat& output_format(OutputKind kind, const std::vector<OutputFormat>& formats) {
  for (const OutputFormat& f : formats)
    if (f.kind == kind) return f;
  // A table of a test may leave kinds out; this program's has them all.
  if (&formats != &output_formats()) return output_format(kind, output_formats());
  return formats.front();
}

std::vector<std::string> output_file_extensions(const std::vector<OutputFormat>& formats) {
  std::vector<std::string> out;
  for (const OutputFormat& f : formats)
    if (!f.accepted.empty())
      for (const std::string& x : f.extensions) out.push_back(x);
  return out;
}

std::string output_path_help(const std::vector<OutputFormat>& formats) {
  std::vector<std::string> files;
  std::string folder;
  for (const OutputFormat& f : formats) {
    if (f.help.empty()) continue;
    if (f.extensions.empty()) folder = f.help;
    else files.push_back(f.help);
  }
  std::string text = "The extension, in any case, chooses the kind: " + listing(files);
  if (!folder.empty()) text += "; a path ending in / or naming an existing folder gets " + folder;
  return text + ".";
}

std::unique_ptr<FrameSink> make_frame_sink(OutputKind kind, const SinkSettings& settings) {
  return output_format(kind).make(settings);
}

}  // namespace velmora::media
