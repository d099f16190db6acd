#include "studio/export.hpp"

#include <cmath>

#include "capture/synthesis.hpp"
#include "studio/gif_writer.hpp"
#include "studio/parallel_render.hpp"

namespace velmora::studio {
namespace {

constexpr const char* kEmptySequence = "Cannot encode empty frame sequence";

}  // namespace

composer::CanvasConfig canvas_for(CanvasTheme theme) {
  const ThemeInfo& info = theme_info(theme);
  composer::CanvasConfig c;
  c.padding = kDefaultPadding;
  c.corner_radius = kDefaultCornerRadius;
  c.colours.start = {info.start.r, info.start.g, info.start.b};
  c.colours.end = {info.end.r, info.end.g, info.end.b};
  return c;
}

RecordingRenderer::RecordingRenderer(const capture::RecordingResult& recording, CanvasTheme theme,
                                     HaloRule halo)
    : recording_(recording), compositor_(canvas_for(theme)), halo_(std::move(halo)) {
  zoom_.frame_width = static_cast<float>(recording.width);
  zoom_.frame_height = static_cast<float>(recording.height);
}

capture::RgbaFrame RecordingRenderer::compose(std::size_t i) const {
  capture::RgbaFrame canvas;
  compose_into(canvas, i);
  return canvas;
}

void RecordingRenderer::compose_into(capture::RgbaFrame& canvas, std::size_t i) const {
  capture::RgbaFrame picture;
  recording_.open_frames().frame_at(static_cast<std::uint32_t>(i), picture);
  compose_into(canvas, picture, i, frame_time_ms(i, recording_.fps));
}

void RecordingRenderer::compose_into(capture::RgbaFrame& canvas, const capture::RgbaFrame& picture,
                                     std::size_t i, std::uint64_t time_ms) const {
  const auto camera = motion::camera_at(zoom_, time_ms, recording_.clicks);
  std::optional<composer::ClickHalo> halo;
  if (camera.zoom > kHaloZoomThreshold)
    halo = composer::ClickHalo{camera.focus_x, camera.focus_y, halo_(i)};
  compositor_.compose_into(canvas, picture, camera, halo);
}

Status encode_frames(capture::FrameSource& source, const RecordingRenderer& renderer, GifWriter& writer) {
  // One picture buffer and one canvas buffer serve every frame.
  capture::RgbaFrame picture;
  capture::RgbaFrame canvas;
  for (std::size_t i = 0;; ++i) {
    const capture::FrameRead read = source.read_next(picture);
    if (read.failed()) return Status::failure(read.error());
    if (read.at_end()) return ok_status();
    renderer.compose_into(canvas, picture, i, read.timestamp_ms());
    if (auto s = writer.add_frame(canvas, renderer.delay_ms()); !s.ok()) return s;
  }
}

Outcome<std::uint64_t> render_recording(const capture::RecordingResult& recording,
                                        CanvasTheme theme, const HaloRule& halo,
                                        const std::string& path, const platform::OutputOptions& options,
                                        const RenderPool* pool) {
  if (pool) return render_recording_blocking(recording, theme, halo, path, options, *pool);
  if (recording.frame_count == 0) return Outcome<std::uint64_t>::failure(kEmptySequence);
  RecordingRenderer renderer(recording, theme, halo);
  GifWriter writer;
  if (auto s = writer.open(path, options); !s.ok()) return Outcome<std::uint64_t>::failure(s.error());
  auto source = recording.open_frames();
  if (auto s = encode_frames(source, renderer, writer); !s.ok())
    return Outcome<std::uint64_t>::failure(s.error());
  if (auto s = writer.finish(); !s.ok()) return Outcome<std::uint64_t>::failure(s.error());
  return Outcome<std::uint64_t>::success(writer.written_size());
}

Outcome<std::uint64_t> export_gif(const std::vector<capture::RgbaFrame>& frames,
                                  std::uint32_t delay_ms, const std::string& path,
                                  const platform::OutputOptions& options) {
  if (frames.empty()) return Outcome<std::uint64_t>::failure(kEmptySequence);
  GifWriter writer;
  if (auto s = writer.open(path, options); !s.ok()) return Outcome<std::uint64_t>::failure(s.error());
  for (const auto& f : frames)
    if (auto s = writer.add_frame(f, delay_ms); !s.ok())
      return Outcome<std::uint64_t>::failure(s.error());
  if (auto s = writer.finish(); !s.ok()) return Outcome<std::uint64_t>::failure(s.error());
  return Outcome<std::uint64_t>::success(writer.written_size());
}

capture::RgbaFrame compose_snapshot(CanvasTheme theme) {
  const motion::CameraState camera{capture::kFrameCentreX, capture::kFrameCentreY, 1.0f};
  return composer::compose_frame(canvas_for(theme), capture::synthesize_snapshot_frame(), camera,
                                 std::nullopt);
}

Outcome<std::uint64_t> render_snapshot(CanvasTheme theme, const std::string& path,
                                       const platform::OutputOptions& options) {
  return save_image(compose_snapshot(theme), path, options);
}

}  // namespace velmora::studio
