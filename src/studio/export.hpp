#pragma once
// From recordings and pictures to files: the render loop, the GIF export and snapshots.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture/frame.hpp"
#include "capture/recorder.hpp"
#include "composer/compositor.hpp"
#include "studio/image_writer.hpp"
#include "studio/outcome.hpp"
#include "studio/theme.hpp"

namespace velmora::studio {

// Halo radius for frame index i.
using HaloRule = std::function<float(std::size_t)>;

// Frames above this zoom carry a click halo.
inline constexpr float kHaloZoomThreshold = 1.2f;

// Frame time in milliseconds of frame i at the given rate.
std::uint64_t frame_time_ms(std::size_t index, std::uint32_t fps);

// Camera, compositor and halo rule applied to frame i of a recording.
class RecordingRenderer {
 public:
  RecordingRenderer(const capture::RecordingResult& recording, CanvasTheme theme, HaloRule halo);
  std::size_t frame_count() const { return recording_.frames.size(); }
  capture::RgbaFrame compose(std::size_t index) const;
  // Composes frame i into `canvas`, reusing its buffer.
  void compose_into(capture::RgbaFrame& canvas, std::size_t index) const;
  std::uint32_t delay_ms() const { return 1000 / recording_.fps; }

 private:
  const capture::RecordingResult& recording_;
  motion::ZoomConfig zoom_;
  composer::Compositor compositor_;
  HaloRule halo_;
};

// Composes each frame and hands it to the GIF encoder before composing the next, so only
// one canvas is alive at a time. The file equals export_gif of all composed frames.
Outcome<std::uint64_t> render_recording(const capture::RecordingResult& recording,
                                        CanvasTheme theme, const HaloRule& halo,
                                        const std::string& path,
                                        const platform::OutputOptions& options = {});

// Writes the frames as one animated GIF; the file replaces the path's old content only once
// it is complete. Returns the size of the finished file.
Outcome<std::uint64_t> export_gif(const std::vector<capture::RgbaFrame>& frames,
                                  std::uint32_t delay_ms, const std::string& path,
                                  const platform::OutputOptions& options = {});

// The framed snapshot picture: the synthetic desktop at zoom 1.0 on the themed canvas.
capture::RgbaFrame compose_snapshot(CanvasTheme theme);

// compose_snapshot + save_image.
Outcome<std::uint64_t> render_snapshot(CanvasTheme theme, const std::string& path,
                                       const platform::OutputOptions& options = {});

}  // namespace velmora::studio
