#include "studio/parallel_render.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "studio/gif_writer.hpp"

namespace velmora::studio {
namespace {

constexpr const char* kEmptySequence = "Cannot encode empty frame sequence";

// What one worker needs for a frame; a render keeps at most one per frame being made and
// drops them all when it ends.
struct FrameScratch {
  capture::RgbaFrame picture;
  capture::RgbaFrame canvas;
  FrameEncodeScratch encode;
};

struct Slot {
  bool ready = false;
  Status status = ok_status();
  EncodedFrame frame;
};

// Shared by the render and its jobs, so a job that ends after an abandoned render still
// finds what it writes to.
class RenderJobs : public std::enable_shared_from_this<RenderJobs> {
 public:
  RenderJobs(capture::RecordingResult recording, CanvasTheme theme, HaloRule halo, const RenderPool& pool)
      : recording_(std::move(recording)),
        renderer_(recording_, theme, std::move(halo)),
        executor_(pool.executor()),
        before_job_(pool.before_job),
        probe_(pool.probe),
        slots_(pool.in_flight_limit()),
        max_running_(pool.frames_at_once()) {}

  std::size_t frame_count() const { return recording_.frame_count; }
  std::size_t limit() const { return slots_.size(); }

  // Starts as many frames as the window and the frames-at-once limit allow.
  void start_more() {
    std::vector<std::size_t> claimed;
    {
      std::lock_guard lock(mutex_);
      claim_locked(claimed);
    }
    post(claimed);
  }

  // No frame is started after this; returns how many were.
  std::size_t stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    return next_start_;
  }

  // Resumes the caller once frame `index` is ready.
  template <typename Token>
  auto wait_for(std::size_t index, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this, index](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [ex, shared] { asio::post(ex, [shared] { std::move(*shared)(); }); };
          std::unique_lock lock(mutex_);
          if (slots_[index % slots_.size()].ready) {
            lock.unlock();
            resume();
            return;
          }
          waiting_for_ = index;
          wake_ = std::move(resume);
        },
        token);
  }

  // Takes the frame out of its slot, which is free for the next job afterwards.
  Slot& slot(std::size_t index) { return slots_[index % slots_.size()]; }
  void release(std::size_t index) {
    if (probe_) --probe_->alive;
    std::vector<std::size_t> claimed;
    {
      std::lock_guard lock(mutex_);
      auto& s = slots_[index % slots_.size()];
      s.ready = false;
      s.status = ok_status();
      s.frame = EncodedFrame{};
      ++released_;
      claim_locked(claimed);
    }
    post(claimed);
  }

 private:
  void claim_locked(std::vector<std::size_t>& claimed) {
    while (!stopped_ && running_ < max_running_ && next_start_ < frame_count() &&
           next_start_ < released_ + slots_.size()) {
      claimed.push_back(next_start_++);
      ++running_;
    }
  }

  void post(const std::vector<std::size_t>& indices) {
    for (const std::size_t index : indices) {
      if (probe_) {
        const std::size_t now = ++probe_->alive;
        std::size_t seen = probe_->max_alive.load();
        while (now > seen && !probe_->max_alive.compare_exchange_weak(seen, now)) {
        }
        ++probe_->jobs;
      }
      asio::post(executor_, [self = shared_from_this(), index] { self->run(index); });
    }
  }

  void run(std::size_t index) {
    std::unique_ptr<FrameScratch> scratch = take_scratch();
    Status status = ok_status();
    EncodedFrame encoded;
    try {
      if (before_job_) before_job_(index);
      recording_.open_frames().frame_at(static_cast<std::uint32_t>(index), scratch->picture);
      renderer_.compose_into(scratch->canvas, scratch->picture, index,
                             frame_time_ms(index, recording_.fps));
      status = encode_gif_frame(scratch->canvas, renderer_.delay_ms(), scratch->encode, encoded);
    } catch (const std::exception& e) {
      status = Status::failure(std::string("Failed to encode GIF frame: ") + e.what());
    }
    std::function<void()> wake;
    std::vector<std::size_t> claimed;
    {
      std::lock_guard lock(mutex_);
      free_scratch_.push_back(std::move(scratch));
      --running_;
      claim_locked(claimed);
      auto& s = slots_[index % slots_.size()];
      s.frame = std::move(encoded);
      s.status = std::move(status);
      s.ready = true;
      if (waiting_for_ == index) {
        waiting_for_ = kNobody;
        wake = std::move(wake_);
        wake_ = nullptr;
      }
    }
    if (wake) wake();
    post(claimed);
  }

  std::unique_ptr<FrameScratch> take_scratch() {
    {
      std::lock_guard lock(mutex_);
      if (!free_scratch_.empty()) {
        auto s = std::move(free_scratch_.back());
        free_scratch_.pop_back();
        return s;
      }
    }
    return std::make_unique<FrameScratch>();
  }

  static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
  const capture::RecordingResult recording_;
  const RecordingRenderer renderer_;
  asio::any_io_executor executor_;
  std::function<void(std::size_t)> before_job_;
  RenderProbe* probe_;
  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<FrameScratch>> free_scratch_;
  std::size_t waiting_for_ = kNobody;
  const std::size_t max_running_;
  std::size_t next_start_ = 0;
  std::size_t released_ = 0;
  std::size_t running_ = 0;
  bool stopped_ = false;
  std::function<void()> wake_;
};

}  // namespace

RenderPool::RenderPool(asio::any_io_executor executor, unsigned threads)
    : executor_(std::move(executor)), threads_(threads ? threads : 1) {}

RenderPool RenderPool::of(runtime::Runtime& runtime) {
  return RenderPool(runtime.worker_context().get_executor(), runtime.worker_count());
}

namespace {
std::mutex shared_hook_mutex;
std::function<void(std::size_t)> shared_hook;
}  // namespace

void RenderPool::set_shared_job_hook(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(shared_hook_mutex);
  shared_hook = std::move(hook);
}

std::optional<RenderPool> RenderPool::shared() {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) return std::nullopt;
  RenderPool pool = RenderPool::of(*rt);
  std::lock_guard lock(shared_hook_mutex);
  pool.before_job = shared_hook;
  return pool;
}

asio::awaitable<Outcome<std::uint64_t>> render_recording_async(capture::RecordingResult recording,
                                                               CanvasTheme theme, HaloRule halo,
                                                               std::string path,
                                                               platform::OutputOptions options,
                                                               std::optional<RenderPool> pool) {
  if (pool)
    co_return co_await render_recording_async(std::move(recording), theme, std::move(halo), std::move(path),
                                              std::move(options), std::move(*pool));
  co_return render_recording(recording, theme, halo, path, options);
}

asio::awaitable<Outcome<std::uint64_t>> render_recording_async(capture::RecordingResult recording,
                                                               CanvasTheme theme, HaloRule halo,
                                                               std::string path,
                                                               platform::OutputOptions options,
                                                               RenderPool pool) {
  if (recording.frame_count == 0) co_return Outcome<std::uint64_t>::failure(kEmptySequence);
  GifWriter writer;
  if (auto s = writer.open(path, options); !s.ok()) co_return Outcome<std::uint64_t>::failure(s.error());
  auto jobs = std::make_shared<RenderJobs>(std::move(recording), theme, std::move(halo), pool);
  const std::size_t count = jobs->frame_count();
  std::size_t started = count;
  std::optional<std::string> failure;
  // Frames are written strictly by index; after a failure nothing more is started, but the
  // jobs already started are still awaited (they write into this render's slots).
  jobs->start_more();
  for (std::size_t next = 0; next < started; ++next) {
    co_await jobs->wait_for(next, asio::use_awaitable);
    Slot& slot = jobs->slot(next);
    if (!failure) {
      if (!slot.status.ok()) failure = slot.status.error();
      else if (auto s = writer.append_frame(slot.frame); !s.ok()) failure = s.error();
      if (failure) started = jobs->stop();
    }
    jobs->release(next);
  }
  if (failure) co_return Outcome<std::uint64_t>::failure(*failure);
  if (auto s = writer.finish(); !s.ok()) co_return Outcome<std::uint64_t>::failure(s.error());
  co_return Outcome<std::uint64_t>::success(writer.written_size());
}

Outcome<std::uint64_t> render_recording_blocking(const capture::RecordingResult& recording, CanvasTheme theme,
                                                 const HaloRule& halo, const std::string& path,
                                                 const platform::OutputOptions& options,
                                                 const RenderPool& pool) {
  asio::io_context here(1);
  // The render waits on frames made elsewhere; the guard keeps run() from returning meanwhile.
  auto guard = asio::make_work_guard(here);
  std::optional<Outcome<std::uint64_t>> result;
  std::exception_ptr thrown;
  asio::co_spawn(here, render_recording_async(recording, theme, halo, path, options, pool),
                 [&](std::exception_ptr e, Outcome<std::uint64_t> value) {
                   if (e) thrown = e;
                   else result.emplace(std::move(value));
                   guard.reset();
                 });
  here.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

}  // namespace velmora::studio
