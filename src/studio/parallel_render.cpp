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

#include "encode/gif_writer.hpp"
#include "runtime/ordered_jobs.hpp"
#include "runtime/runtime.hpp"

namespace velmora::studio {
namespace {

constexpr const char* kEmptySequence = "Cannot encode empty frame sequence";

// What one worker needs for a frame; a render keeps at most one per frame being made and
// drops them all when it ends.
struct FrameScratch {
  base::RgbaFrame picture;
  base::RgbaFrame canvas;
  encode::FrameEncodeScratch encode;
};

// What every frame job reads; shared with the jobs, so one that ends after an abandoned render
// still finds it.
class RenderShared {
 public:
  RenderShared(source::SyntheticRecording recording, theme::CanvasTheme theme, HaloRule halo, const RenderPool& pool)
      : recording_(std::move(recording)),
        renderer_(recording_, theme, std::move(halo)),
        before_job_(pool.before_job) {}

  std::size_t frame_count() const { return recording_.frame_count; }

  base::Outcome<encode::EncodedFrame> make(std::size_t index) {
    std::unique_ptr<FrameScratch> scratch = take_scratch();
    encode::EncodedFrame encoded;
    base::Status status = base::Status{};
    try {
      if (before_job_) before_job_(index);
      recording_.open_frames().frame_at(static_cast<std::uint32_t>(index), scratch->picture);
      renderer_.compose_into(scratch->canvas, scratch->picture, index, frame_time_ms(index, recording_.fps));
      status = encode::encode_gif_frame(scratch->canvas, renderer_.delay_ms(), scratch->encode, encoded);
    } catch (const std::exception& e) {
      status = base::unexpected(std::string("Failed to encode GIF frame: ") + e.what());
    }
    {
      std::lock_guard lock(mutex_);
      free_scratch_.push_back(std::move(scratch));
    }
    if (!status.has_value()) return base::unexpected(status.error());
    return encoded;
  }

 private:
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

  const source::SyntheticRecording recording_;
  const RecordingRenderer renderer_;
  std::function<void(std::size_t)> before_job_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<FrameScratch>> free_scratch_;
};

void count_start(RenderProbe* probe) {
  if (!probe) return;
  const std::size_t now = ++probe->alive;
  std::size_t seen = probe->max_alive.load();
  while (now > seen && !probe->max_alive.compare_exchange_weak(seen, now)) {
  }
  ++probe->jobs;
}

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

asio::awaitable<base::Outcome<std::uint64_t>> render_recording_async(source::SyntheticRecording recording,
                                                                     theme::CanvasTheme theme, HaloRule halo,
                                                                     std::string path,
                                                                     platform::OutputOptions options,
                                                                     std::optional<RenderPool> pool) {
  if (pool)
    co_return co_await render_recording_async(std::move(recording), theme, std::move(halo), std::move(path),
                                              std::move(options), std::move(*pool));
  co_return render_recording(recording, theme, halo, path, options);
}

asio::awaitable<base::Outcome<std::uint64_t>> render_recording_async(source::SyntheticRecording recording,
                                                                     theme::CanvasTheme theme, HaloRule halo,
                                                                     std::string path,
                                                                     platform::OutputOptions options,
                                                                     RenderPool pool) {
  if (recording.frame_count == 0) co_return base::unexpected(kEmptySequence);
  encode::GifWriter writer;
  if (auto s = writer.open(path, options); !s.has_value()) co_return base::unexpected(s.error());
  auto shared = std::make_shared<RenderShared>(std::move(recording), theme, std::move(halo), pool);
  const std::size_t count = shared->frame_count();
  runtime::OrderedJobs<encode::EncodedFrame> jobs(runtime::WorkerPool{pool.executor(), pool.threads()},
                                                  pool.in_flight_limit(), pool.frames_at_once());
  std::size_t submitted = 0;
  const auto start_more = [&] {
    while (submitted < count && !jobs.full() && !jobs.stopped()) {
      count_start(pool.probe);
      jobs.submit([shared, index = submitted] { return shared->make(index); });
      ++submitted;
    }
  };
  std::optional<std::string> failure;
  // Frames are written strictly by index; after a failure nothing more is started, but the
  // jobs already started are still awaited (the jobs' destructor would wait for them anyway).
  start_more();
  for (std::size_t next = 0; next < submitted; ++next) {
    base::Outcome<encode::EncodedFrame> frame = co_await jobs.async_take();
    if (!failure) {
      if (!frame.has_value()) failure = frame.error();
      else if (auto s = writer.append_frame(frame.value()); !s.has_value()) failure = s.error();
      if (failure) jobs.stop();
    }
    if (pool.probe) --pool.probe->alive;
    if (!failure) start_more();
  }
  if (failure) co_return base::unexpected(*failure);
  if (auto s = writer.finish(); !s.has_value()) co_return base::unexpected(s.error());
  co_return writer.written_size();
}

base::Outcome<std::uint64_t> render_recording_blocking(const source::SyntheticRecording& recording, theme::CanvasTheme theme,
                                                       const HaloRule& halo, const std::string& path,
                                                       const platform::OutputOptions& options,
                                                       const RenderPool& pool) {
  asio::io_context here(1);
  // The render waits on frames made elsewhere; the guard keeps run() from returning meanwhile.
  auto guard = asio::make_work_guard(here);
  std::optional<base::Outcome<std::uint64_t>> result;
  std::exception_ptr thrown;
  asio::co_spawn(here, render_recording_async(recording, theme, halo, path, options, pool),
                 [&](std::exception_ptr e, base::Outcome<std::uint64_t> value) {
                   if (e) thrown = e;
                   else result.emplace(std::move(value));
                   guard.reset();
                 });
  here.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

}  // namespace velmora::studio
