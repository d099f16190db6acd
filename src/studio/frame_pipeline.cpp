#include "studio/frame_pipeline.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/limits.hpp"

namespace velmora::studio {
namespace {

// A frame between its read and the sink: its picture and the canvas a job composes it into. With
// workers the picture is the source's shared one, perhaps made by the job itself, and let go once
// composed; without, a buffer of the loop's. Buffers come back to the loop's pools once the sink
// has taken the canvas.
struct InFlight {
  base::RgbaFrame* picture = nullptr;
  std::shared_ptr<source::SharedPicture> shared;
  std::shared_ptr<base::RgbaFrame> canvas;
  std::optional<std::string> picture_failed;  // why the shared picture could not be made
};

// Canvases handed out by reference, so that a sink that codes frames on workers (a GIF) keeps the
// canvas itself rather than a copy of it; each comes back here when its last reference goes, on
// whatever thread that is, and is reused. A canvas let go after the loop has ended is freed.
class CanvasPool {
 public:
  std::shared_ptr<base::RgbaFrame> take() {
    std::unique_ptr<base::RgbaFrame> canvas;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->free.empty()) {
        canvas = std::move(state_->free.back());
        state_->free.pop_back();
      }
    }
    if (!canvas) canvas = std::make_unique<base::RgbaFrame>();
    std::weak_ptr<State> home = state_;
    return std::shared_ptr<base::RgbaFrame>(canvas.release(), [home](base::RgbaFrame* c) {
      std::unique_ptr<base::RgbaFrame> owned(c);
      if (const std::shared_ptr<State> state = home.lock()) {
        std::lock_guard lock(state->mutex);
        state->free.push_back(std::move(owned));
      }
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::unique_ptr<base::RgbaFrame>> free;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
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

// Reads a source's shared pictures on a thread of its own, ahead of the loop. The decoder
// is then fed while the loop plans, waits for the jobs and hands frames to the sink; read on the
// loop's thread, it stood still meanwhile, and on many processors that thread set the pace. Reads
// come out in order, failures and the end included; a read that threw throws again in next().
class ReadAhead {
 public:
  struct Item {
    source::FrameRead read = source::FrameRead::end();
    std::shared_ptr<source::SharedPicture> shared;
    std::exception_ptr thrown;
  };

  ReadAhead(source::FrameSource& source, std::size_t depth) : source_(source), depth_(std::max<std::size_t>(depth, 1)) {
    thread_ = std::thread([this] { run(); });
  }
  // Stops reading and waits for a read under way: the source is the caller's again.
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  Item next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !items_.empty(); });
    Item item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    changed_.notify_all();
    if (item.thrown) std::rethrow_exception(item.thrown);
    return item;
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || items_.size() < depth_; });
        if (stop_) return;
      }
      Item item;
      try {
        item.read = source_.read_shared(item.shared);
      } catch (...) {
        item.thrown = std::current_exception();
      }
      // Nothing is read after the end, a failure or a throw: the loop stops there.
      const bool last = item.thrown || !item.read.has_frame();
      {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  source::FrameSource& source_;
  const std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

void compose_planned(const composer::Compositor& compositor, base::RgbaFrame& canvas,
                     const base::RgbaFrame& picture, const FramePlan& plan, std::optional<source::FrameSize> full) {
  compositor.compose_into(canvas, picture, full ? full->width : picture.width, full ? full->height : picture.height,
                          plan.camera, plan.halo);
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
    bool all_whole = true;
    for (const std::uint64_t t : out_ms) {
      const composer::CropWindow crop = compositor.view(size.width, size.height, camera.at(t));
      // A still camera (most frames repeated at a hold) reads the same pixels again.
      if (last && last->x == crop.x && last->y == crop.y && last->width == crop.width && last->height == crop.height)
        continue;
      last = crop;
      all_whole = all_whole && crop.x == 0.0f && crop.y == 0.0f && crop.width == static_cast<float>(size.width) &&
                  crop.height == static_cast<float>(size.height);
      const composer::FrameRect f = composer::smooth_footprint(size.width, size.height, crop, rect.width, rect.height);
      if (f.width == 0 || f.height == 0) continue;
      x0 = std::min(x0, f.x);
      y0 = std::min(y0, f.y);
      x1 = std::max(x1, f.x + f.width);
      y1 = std::max(y1, f.y + f.height);
    }
    // Shown whole in a smaller window by every frame: converted and shrunk to the window in one
    // pass, which is closer to the picture than a conversion at full size shrunk after it (the
    // chroma goes straight from its own resolution to the window's) and about half the work.
    // The compositor copies such a picture into the window as it is.
    const bool shrink = rect.width > 0 && rect.height > 0 && rect.width <= size.width && rect.height <= size.height &&
                        (rect.width < size.width || rect.height < size.height);
    if (all_whole && shrink && !out_ms.empty()) {
      video.set_needed_region(std::nullopt);
      video.set_picture_size(source::FrameSize{rect.width, rect.height});
      return;
    }
    video.set_picture_size(std::nullopt);
    // Nothing read at all (no window on the canvas): the whole picture, as without the wiring.
    if (x1 <= x0 || y1 <= y0) return video.set_needed_region(std::nullopt);
    video.set_needed_region(media::VideoFileSource::Region{x0, y0, x1 - x0, y1 - y0});
  });
}

std::size_t read_loop_in_flight(std::size_t picture_pixels, std::size_t canvas_pixels, unsigned processors,
                                std::size_t budget) {
  // A decoded picture of 4:2:0 video is a byte and a half a pixel, the converted one four.
  const std::size_t frame = picture_pixels * 4 + picture_pixels * 3 / 2 + canvas_pixels * 4;
  const std::size_t by_memory = frame == 0 ? kReadLoopMaxInFlight : budget / frame;
  return std::clamp<std::size_t>(std::min<std::size_t>(by_memory, std::size_t{processors} + 1), 1, kReadLoopMaxInFlight);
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
                                   std::size_t{canvas.width} * canvas.height, platform::usable_processors(),
                                   workers.budget ? workers.budget : kReadLoopBytes);
    }
  }
  // With workers the next frame is read while those in flight are composed; without, each frame
  // is composed and handed over before the next is read, one picture and one canvas in all.
  const std::size_t before_read = workers.pool ? window : 0;
  // Declared before the jobs: a job still running when the loop leaves early is waited for by
  // the jobs' destructor, and it still finds its buffers.
  BufferPool pictures;
  CanvasPool canvases;
  // The size a picture stands for, whatever size a source converts it at.
  const source::FrameSize full = source.frame_size();
  runtime::OrderedJobs<InFlight> jobs(workers.pool, window);
  // The soft finish's layer (a blurred shadow over the whole canvas) is made by a worker while
  // the first picture is read; the first compose waits for it, or makes it if no worker began.
  runtime::OrderedJobs<bool> warm(workers.pool, 1);
  if (workers.pool)
    warm.submit([&compositor, full] {
      compositor.prepare(full.width, full.height);
      return base::Outcome<bool>(true);
    });
  // After the jobs: destroyed first, so that no read is under way once the loop has left.
  std::optional<ReadAhead> ahead;
  if (workers.pool) try {
      ahead.emplace(source, kReadAheadFrames);
    } catch (const std::system_error&) {
      // No thread to be had: this thread reads, as without workers.
    }
  ReadLoopResult result;

  // The oldest frame, once composed, to the sink.
  const auto hand_over = [&]() -> base::Status {
    base::Outcome<InFlight> composed = jobs.take();
    if (!composed.has_value()) return base::unexpected(composed.error());
    if (cancelled()) return hooks.cancel_error();
    InFlight frame = std::move(composed.value());
    if (frame.picture_failed)
      return hooks.read_failed ? hooks.read_failed(*frame.picture_failed)
                               : base::unexpected(*frame.picture_failed, base::ErrorKind::Io);
    if (auto s = sink.add_shared_frame(frame.canvas); !s.has_value())
      return base::unexpected(s.error(), base::ErrorKind::Io);
    if (frame.picture) pictures.give_back(frame.picture);
    ++result.frames;
    if (hooks.frame_written) hooks.frame_written(result.frames);
    return {};
  };

  for (std::size_t index = 0;; ++index) {
    while (jobs.size() > before_read)
      if (auto s = hand_over(); !s.has_value()) return base::error_of(s);
    if (cancelled()) return hooks.cancel_error();
    // With workers a picture's making (a conversion) is left to the job that composes it.
    base::RgbaFrame* picture = nullptr;
    std::shared_ptr<source::SharedPicture> shared;
    source::FrameRead read = source::FrameRead::end();
    if (ahead) {
      ReadAhead::Item item = ahead->next();
      read = std::move(item.read);
      shared = std::move(item.shared);
    } else if (workers.pool) {
      read = source.read_shared(shared);
    } else {
      read = source.read_next(*(picture = pictures.take()));
    }
    if (picture && !read.has_frame()) pictures.give_back(picture);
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
    InFlight frame{picture, std::move(shared), canvases.take(), std::nullopt};
    // Makes the picture if it is still to be made, composes it, and lets a shared one go.
    const auto compose = [&compositor, full](InFlight& f, const FramePlan& p) {
      const base::RgbaFrame* pixels = f.picture;
      if (f.shared) {
        base::Outcome<const base::RgbaFrame*> made = f.shared->pixels();
        if (!made.has_value()) {
          f.picture_failed = made.error();
          f.shared.reset();
          return;
        }
        pixels = made.value();
      }
      compose_planned(compositor, *f.canvas, *pixels, p, full);
      f.shared.reset();
    };
    const bool taken = jobs.submit([compose, frame = std::move(frame), plan = std::move(plan)]() mutable {
      compose(frame, plan);
      return base::Outcome<InFlight>(std::move(frame));
    });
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
