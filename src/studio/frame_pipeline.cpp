#include "studio/frame_pipeline.hpp"

namespace velmora::studio {

base::Outcome<ReadLoopResult> run_read_loop(capture::FrameSource& source, const FrameComposer& composer,
                                            media::FrameSink& sink, const ReadLoopHooks& hooks) {
  const auto cancelled = [&] { return hooks.cancelled && hooks.cancelled(); };
  base::RgbaFrame picture;
  base::RgbaFrame canvas;
  ReadLoopResult result;
  for (std::size_t index = 0;; ++index) {
    if (cancelled()) return hooks.cancel_error();
    const capture::FrameRead read = source.read_next(picture);
    if (read.failed()) {
      // A source may give way to the cancel request with an error of its own.
      if (cancelled()) return hooks.cancel_error();
      return hooks.read_failed ? hooks.read_failed(read.error()) : base::unexpected(read.error(), base::ErrorKind::Io);
    }
    if (read.at_end()) break;
    result.last_frame_ms = read.timestamp_ms();
    composer.compose_into(canvas, picture, index, read.timestamp_ms());
    if (auto s = sink.add_frame(canvas); !s.has_value()) return base::unexpected(s.error(), base::ErrorKind::Io);
    ++result.frames;
    if (hooks.frame_written) hooks.frame_written(result.frames);
  }
  if (cancelled()) return hooks.cancel_error();
  return result;
}

}  // namespace velmora::studio
