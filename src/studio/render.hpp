#pragma once
// From recordings and pictures to files: the render loop, the GIF export and snapshots.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/image.hpp"
#include "base/outcome.hpp"
#include "source/frame_source.hpp"
#include "source/synthetic_recording.hpp"
#include "composer/compositor.hpp"
#include "encode/gif_writer.hpp"
#include "encode/image_writer.hpp"
#include "studio/director.hpp"
#include "theme/theme.hpp"

namespace velmora::studio {

class RenderPool;

// HaloRule and kHaloZoomThreshold: studio/director.hpp.

// Frame time in milliseconds of frame i at the given rate.
using source::frame_time_ms;

// The studio canvas of a theme: 1280 x 720, the catalogue's padding, corner radius and colours,
// the recording filling the padded area with the exact nearest-neighbour rule.
composer::CanvasConfig canvas_for(theme::CanvasTheme theme);

// The synthetic commands' style: the synthetic director's plan (SyntheticDirector: the camera and
// the halo at its focus with a radius by frame index) drawn by the studio canvas's compositor,
// with the exact rules their files were always made by (nearest-neighbour scaling, the hard
// shadow band).
class RecordingRenderer final {
 public:
  RecordingRenderer(const source::SyntheticRecording& recording, theme::CanvasTheme theme, HaloRule halo);
  std::size_t frame_count() const { return recording_.frame_count; }
  // Frame i by index: makes its source picture, then composes it.
  base::RgbaFrame compose(std::size_t index) const;
  // Composes frame i into `canvas`, reusing its buffer.
  void compose_into(base::RgbaFrame& canvas, std::size_t index) const;
  // Composes `picture`, already read as frame i with presentation time `time_ms`, into `canvas`.
  void compose_into(base::RgbaFrame& canvas, const base::RgbaFrame& picture, std::size_t index,
                    std::uint64_t time_ms) const;
  std::uint32_t delay_ms() const { return 1000 / recording_.fps; }
  const SyntheticDirector& director() const { return director_; }
  const composer::Compositor& compositor() const { return compositor_; }

 private:
  const source::SyntheticRecording& recording_;
  SyntheticDirector director_;
  composer::Compositor compositor_;
};

// Reads `source` to its end through the read loop (run_read_loop); each picture is composed
// as the next frame of `renderer` and encoded, as a full-frame GIF frame, before the next is
// read. A read failure stops it with the source's message.
base::Status encode_frames(source::FrameSource& source, const RecordingRenderer& renderer, encode::GifWriter& writer);

// The whole render of a recording. Without a pool its frames are made, composed and encoded
// one by one on the calling thread (encode_frames); with one they are made on the pool's
// threads while the calling thread waits (render_recording_blocking in parallel_render.hpp).
// Either way the file is the same and equals export_gif of all composed frames.
base::Outcome<std::uint64_t> render_recording(const source::SyntheticRecording& recording,
                                              theme::CanvasTheme theme, const HaloRule& halo,
                                              const std::string& path,
                                              const platform::OutputOptions& options = {},
                                              const RenderPool* pool = nullptr);

// Writes the frames as one animated GIF; the file replaces the path's old content only once
// it is complete. Returns the size of the finished file.
base::Outcome<std::uint64_t> export_gif(const std::vector<base::RgbaFrame>& frames,
                                        std::uint32_t delay_ms, const std::string& path,
                                        const platform::OutputOptions& options = {});

// The framed snapshot picture: the synthetic desktop at zoom 1.0 on the themed canvas.
base::RgbaFrame compose_snapshot(theme::CanvasTheme theme);

// compose_snapshot + save_image.
base::Outcome<std::uint64_t> render_snapshot(theme::CanvasTheme theme, const std::string& path,
                                             const platform::OutputOptions& options = {});

}  // namespace velmora::studio
