#include "studio/render.hpp"

#include <cmath>

#include "source/frame_geometry.hpp"
#include "source/synthesis.hpp"
#include "encode/gif_writer.hpp"
#include "studio/frame_pipeline.hpp"
#include "studio/parallel_render.hpp"

namespace velmora::studio {
namespace {

constexpr const char* kEmptySequence = "Cannot encode empty frame sequence";

// The full-frame GIF writer (one palette per whole frame, a fixed delay) as the read loop's
// sink; opened and finished by its owner.
class FullFrameGifSink final : public media::FrameSink {
 public:
  FullFrameGifSink(encode::GifWriter& writer, std::uint32_t delay_ms) : writer_(writer), delay_ms_(delay_ms) {}
  base::Status open(const std::string&, const media::StreamShape&) override { return {}; }
  base::Status add_frame(const base::RgbaFrame& frame) override { return writer_.add_frame(frame, delay_ms_); }
  base::Outcome<std::uint64_t> finish() override {
    if (auto s = writer_.finish(); !s.has_value()) return base::error_of(s);
    return writer_.written_size();
  }
  void abort() override {}

 private:
  encode::GifWriter& writer_;
  std::uint32_t delay_ms_;
};

}  // namespace

composer::CanvasConfig canvas_for(theme::CanvasTheme theme) {
  const theme::ThemeInfo& info = theme::theme_info(theme);
  composer::CanvasConfig c;
  c.padding = theme::kDefaultPadding;
  c.corner_radius = theme::kDefaultCornerRadius;
  c.colours.start = {info.start.r, info.start.g, info.start.b};
  c.colours.end = {info.end.r, info.end.g, info.end.b};
  return c;
}

RecordingRenderer::RecordingRenderer(const source::SyntheticRecording& recording, theme::CanvasTheme theme,
                                     HaloRule halo)
    : recording_(recording), director_(recording, std::move(halo)), compositor_(canvas_for(theme)) {}

base::RgbaFrame RecordingRenderer::compose(std::size_t i) const {
  base::RgbaFrame canvas;
  compose_into(canvas, i);
  return canvas;
}

void RecordingRenderer::compose_into(base::RgbaFrame& canvas, std::size_t i) const {
  base::RgbaFrame picture;
  recording_.open_frames().frame_at(static_cast<std::uint32_t>(i), picture);
  compose_into(canvas, picture, i, frame_time_ms(i, recording_.fps));
}

void RecordingRenderer::compose_into(base::RgbaFrame& canvas, const base::RgbaFrame& picture,
                                     std::size_t i, std::uint64_t time_ms) const {
  compose_planned(compositor_, canvas, picture, director_.plan_at(i, time_ms));
}

base::Status encode_frames(source::FrameSource& source, const RecordingRenderer& renderer, encode::GifWriter& writer) {
  FullFrameGifSink sink(writer, renderer.delay_ms());
  ReadLoopHooks hooks;
  hooks.read_failed = [](const std::string& reason) { return base::unexpected(reason); };
  SyntheticDirector director = renderer.director();
  const auto done = run_read_loop(source, director, renderer.compositor(), sink, hooks);
  if (!done.has_value()) return base::unexpected(done.error());
  return {};
}

base::Outcome<std::uint64_t> render_recording(const source::SyntheticRecording& recording,
                                              theme::CanvasTheme theme, const HaloRule& halo,
                                              const std::string& path, const platform::OutputOptions& options,
                                              const RenderPool* pool) {
  if (pool) return render_recording_blocking(recording, theme, halo, path, options, *pool);
  if (recording.frame_count == 0) return base::unexpected(kEmptySequence);
  RecordingRenderer renderer(recording, theme, halo);
  encode::GifWriter writer;
  if (auto s = writer.open(path, options); !s.has_value()) return base::unexpected(s.error());
  auto source = recording.open_frames();
  if (auto s = encode_frames(source, renderer, writer); !s.has_value())
    return base::unexpected(s.error());
  if (auto s = writer.finish(); !s.has_value()) return base::unexpected(s.error());
  return writer.written_size();
}

base::Outcome<std::uint64_t> export_gif(const std::vector<base::RgbaFrame>& frames,
                                        std::uint32_t delay_ms, const std::string& path,
                                        const platform::OutputOptions& options) {
  if (frames.empty()) return base::unexpected(kEmptySequence);
  encode::GifWriter writer;
  if (auto s = writer.open(path, options); !s.has_value()) return base::unexpected(s.error());
  for (const auto& f : frames)
    if (auto s = writer.add_frame(f, delay_ms); !s.has_value())
      return base::unexpected(s.error());
  if (auto s = writer.finish(); !s.has_value()) return base::unexpected(s.error());
  return writer.written_size();
}

base::RgbaFrame compose_snapshot(theme::CanvasTheme theme) {
  const motion::CameraState camera{source::kFrameCentreX, source::kFrameCentreY, 1.0f};
  return composer::compose_frame(canvas_for(theme), source::synthesize_snapshot_frame(), camera,
                                 std::nullopt);
}

base::Outcome<std::uint64_t> render_snapshot(theme::CanvasTheme theme, const std::string& path,
                                             const platform::OutputOptions& options) {
  return encode::save_image(compose_snapshot(theme), path, options);
}

}  // namespace velmora::studio
