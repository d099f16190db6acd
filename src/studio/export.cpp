#include "studio/export.hpp"

#include <cmath>

#include "capture/synthesis.hpp"
#include "studio/gif_writer.hpp"

namespace velmora::studio {
namespace {

constexpr const char* kEmptySequence = "Cannot encode empty frame sequence";

composer::CanvasConfig canvas_for(CanvasTheme theme) {
  composer::CanvasConfig c;
  c.theme = theme;
  return c;
}

}  // namespace

std::uint64_t frame_time_ms(std::size_t index, std::uint32_t fps) {
  const float t = static_cast<float>(index) / static_cast<float>(fps) * 1000.0f;
  if (!(t > 0.0f)) return 0;
  if (t >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(t);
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
  const auto camera = motion::camera_at(zoom_, frame_time_ms(i, recording_.fps), recording_.clicks);
  std::optional<composer::ClickHalo> halo;
  if (camera.zoom > kHaloZoomThreshold)
    halo = composer::ClickHalo{camera.focus_x, camera.focus_y, halo_(i)};
  compositor_.compose_into(canvas, recording_.frames[i], camera, halo);
}

Outcome<std::uint64_t> render_recording(const capture::RecordingResult& recording,
                                        CanvasTheme theme, const HaloRule& halo,
                                        const std::string& path, const platform::OutputOptions& options) {
  if (recording.frames.empty()) return Outcome<std::uint64_t>::failure(kEmptySequence);
  RecordingRenderer renderer(recording, theme, halo);
  GifWriter writer;
  if (auto s = writer.open(path, options); !s.ok()) return Outcome<std::uint64_t>::failure(s.error());
  // One canvas buffer serves every frame: each is encoded before the next is composed.
  capture::RgbaFrame canvas;
  for (std::size_t i = 0; i < renderer.frame_count(); ++i) {
    renderer.compose_into(canvas, i);
    if (auto s = writer.add_frame(canvas, renderer.delay_ms()); !s.ok())
      return Outcome<std::uint64_t>::failure(s.error());
  }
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
  const motion::CameraState camera{640.0f, 360.0f, 1.0f};
  return composer::compose_frame(canvas_for(theme), capture::synthesize_snapshot_frame(), camera,
                                 std::nullopt);
}

Outcome<std::uint64_t> render_snapshot(CanvasTheme theme, const std::string& path,
                                       const platform::OutputOptions& options) {
  return save_image(compose_snapshot(theme), path, options);
}

}  // namespace velmora::studio
