#include "studio/frame_pipeline.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/limits.hpp"

namespace velmora::studio {
namespace {

// A frame between its read and the sink: its picture (read on the calling thread) and the canvas
// a job composes it into. Both come back to the loop's pools once the sink has taken the canvas.
struct InFlight {
  base::RgbaFrame* picture = nullptr;
  base::RgbaFrame* canvas = nullptr;
};

// Buffers of one kind, made when none is free and reused for every later frame.
class BufferPool {
 public:
  base::RgbaFrame* take() {
    if (free_.empty()) {
      owned_.push_back(std::make_unique<base::RgbaFrame>());
      return owned_.back().get();
    }
    base::RgbaFrame* b = free_.back();
    free_.pop_back();
    return b;
  }
  void give_back(base::RgbaFrame* b) { free_.push_back(b); }

 private:
  std::vector<std::unique_ptr<base::RgbaFrame>> owned_;
  std::vector<base::RgbaFrame*> free_;
};

}  // namespace

void compose_planned(const composer::Compositor& compositor, base::RgbaFrame& canvas,
                     const base::RgbaFrame& picture, const FramePlan& plan) {
  compositor.compose_into(canvas, picture, plan.camera, plan.halo);
  for (const composer::ClickRipple& ripple : plan.ripples) composer::draw_ripple(canvas, ripple);
  if (plan.cursor) overlay::draw_cursor_mark(canvas, *plan.cursor);
  if (plan.keys) plan.keys->draw(canvas);
}

void convert_shown_parts(source::RetimedSource& source, media::VideoFileSource& video,
                         const composer::Compositor& compositor, const motion::CameraPath& camera) {
  const composer::CanvasConfig& config = compositor.config();
  if (config.filter != composer::ScaleFilter::Smooth || config.finish != composer::WindowFinish::Soft) return;
  const source::FrameSize size = video.frame_size();
  const composer::FrameRect rect = compositor.frame_rect(size.width, size.height);
  source.set_before_take([&video, &compositor, &camera, size, rect](std::span<const std::uint64_t> out_ms) {
    std::uint32_t x0 = size.width, y0 = size.height, x1 = 0, y1 = 0;
    std::optional<composer::CropWindow> last;
    for (const std::uint64_t t : out_ms) {
      const composer::CropWindow crop = compositor.view(size.width, size.height, camera.at(t));
      // A still camera (most frames repeated at a hold) reads the same pixels again.
      if (last && last->x == crop.x && last->y == crop.y && last->width == crop.width && last->height == crop.height)
        continue;
      last = crop;
      const composer::FrameRect f = composer::smooth_footprint(size.width, size.height, crop, rect.width, rect.height);
      if (f.width == 0 || f.height == 0) continue;
      x0 = std::min(x0, f.x);
      y0 = std::min(y0, f.y);
      x1 = std::max(x1, f.x + f.width);
      y1 = std::max(y1, f.y + f.height);
    }
    // Nothing read at all (no window on the canvas): the whole picture, as without the wiring.
    if (x1 <= x0 || y1 <= y0) return video.set_needed_region(std::nullopt);
    video.set_needed_region(media::VideoFileSource::Region{x0, y0, x1 - x0, y1 - y0});
  });
}

std::size_t read_loop_in_flight(std::size_t picture_pixels, std::size_t canvas_pixels, unsigned processors) {
  const std::size_t picture = picture_pixels * 4, canvas = canvas_pixels * 4;
  // n frames composed or waiting for the sink hold n canvases and n pictures, and one more
  // picture is being read.
  std::size_t n = 1;
  while (n < kReadLoopMaxInFlight && (n + 2) * picture + (n + 1) * canvas <= kReadLoopBytes) ++n;
  return std::clamp<std::size_t>(std::min<std::size_t>(n, processors / 2), 1, kReadLoopMaxInFlight);
}

base::Outcome<ReadLoopResult> run_read_loop(source::FrameSource& source, FrameDirector& director,
                                            const composer::Compositor& compositor, media::FrameSink& sink,
                                            const ReadLoopHooks& hooks, const ReadLoopWorkers& workers) {
  const auto cancelled = [&] { return hooks.cancelled && hooks.cancelled(); };
  std::size_t window = 1;
  if (workers.pool) {
    window = workers.in_flight;
    if (window == 0) {
      const source::FrameSize size = source.frame_size();
      const composer::CanvasConfig& canvas = compositor.config();
      window = read_loop_in_flight(std::size_t{size.width} * size.height,
                                   std::size_t{canvas.width} * canvas.height, platform::usable_processors());
    }
  }
  // With workers the next frame is read while those in flight are composed; without, each frame
  // is composed and handed over before the next is read, one picture and one canvas in all.
  const std::size_t before_read = workers.pool ? window : 0;
  // Declared before the jobs: a job still running when the loop leaves early is waited for by
  // the jobs' destructor, and it still finds its buffers.
  BufferPool pictures;
  BufferPool canvases;
  runtime::OrderedJobs<InFlight> jobs(workers.pool, window);
  ReadLoopResult result;

  // The oldest frame, once composed, to the sink.
  const auto hand_over = [&]() -> base::Status {
    base::Outcome<InFlight> composed = jobs.take();
    if (!composed.has_value()) return base::unexpected(composed.error());
    if (cancelled()) return hooks.cancel_error();
    const InFlight frame = composed.value();
    if (auto s = sink.add_frame(*frame.canvas); !s.has_value())
      return base::unexpected(s.error(), base::ErrorKind::Io);
    pictures.give_back(frame.picture);
    canvases.give_back(frame.canvas);
    ++result.frames;
    if (hooks.frame_written) hooks.frame_written(result.frames);
    return {};
  };

  for (std::size_t index = 0;; ++index) {
    while (jobs.size() > before_read)
      if (auto s = hand_over(); !s.has_value()) return base::error_of(s);
    if (cancelled()) return hooks.cancel_error();
    base::RgbaFrame* picture = pictures.take();
    const source::FrameRead read = source.read_next(*picture);
    if (read.failed()) {
      // A source may give way to the cancel request with an error of its own.
      if (cancelled()) return hooks.cancel_error();
      return hooks.read_failed ? hooks.read_failed(read.error())
                               : base::unexpected(read.error(), base::ErrorKind::Io);
    }
    if (read.at_end()) break;
    result.last_frame_ms = read.timestamp_ms();
    // Planned here, in frame order: the director's state (feeds, the pointer's spring, the
    // caption's layout) moves on with every frame; the compose that follows is pure.
    base::Outcome<FramePlan> planned = director.plan(index, read.timestamp_ms());
    if (!planned.has_value()) return base::error_of(planned);
    FramePlan plan = std::move(planned.value());
    while (jobs.size() >= window)
      if (auto s = hand_over(); !s.has_value()) return base::error_of(s);
    const InFlight frame{picture, canvases.take()};
    bool taken = false;
    if (index == 0) {
      // The first frame is composed here: what the compositor makes on first use (the soft
      // finish's layer, the canvas) is then made on this thread, with the render's other
      // buffers, rather than in a worker's allocator arena, where it would stay.
      compose_planned(compositor, *frame.canvas, *frame.picture, plan);
      taken = jobs.submit([frame] { return base::Outcome<InFlight>(frame); });
    } else {
      taken = jobs.submit([&compositor, frame, plan = std::move(plan)] {
        compose_planned(compositor, *frame.canvas, *frame.picture, plan);
        return base::Outcome<InFlight>(frame);
      });
    }
    if (!taken) {
      // A compose failed: the frames before it still go out, then its failure ends the loop.
      while (jobs.size() > 0)
        if (auto s = hand_over(); !s.has_value()) return base::error_of(s);
      return base::unexpected("a frame could not be composed");
    }
    result.most_in_flight = std::max(result.most_in_flight, jobs.size());
  }
  while (jobs.size() > 0)
    if (auto s = hand_over(); !s.has_value()) return base::error_of(s);
  if (cancelled()) return hooks.cancel_error();
  return result;
}

}  // namespace velmora::studio
