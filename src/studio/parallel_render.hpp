#pragma once
// Renders a recording with its frames made on worker threads. Every frame has its own palette
// and LZW stream, so frames are independent: they are composed, quantized and coded on the
// pool in any order and appended to the file strictly by index, which makes the file the same
// bytes as the one-thread render whatever the number of threads and whatever the timing.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/outcome.hpp"
#include "source/synthetic_recording.hpp"
#include "platform/output_file.hpp"
#include "studio/render.hpp"
#include "theme/theme.hpp"

namespace velmora::runtime {
class Runtime;
}

namespace velmora::studio {

// Counts the frames a render holds, from the start of their job until their bytes are in the
// file; for tests and benchmarks.
struct RenderProbe {
  std::atomic<std::size_t> alive{0};
  std::atomic<std::size_t> max_alive{0};
  std::atomic<std::size_t> jobs{0};
};

// The worker threads renders share. Each render keeps at most in_flight_limit() frames started
// and not yet written (frames_at_once() of them being made), so a render's memory does not grow with the recording and, with the
// pool's FIFO queue, every render keeps getting its turn however many run.
class RenderPool {
 public:
  RenderPool(asio::any_io_executor executor, unsigned threads);
  // The runtime's worker threads.
  static RenderPool of(runtime::Runtime& runtime);
  // The worker threads of the process's runtime (runtime::Runtime::current()), if there is one,
  // with the job hook set by set_shared_job_hook.
  static std::optional<RenderPool> shared();
  // For tests that need front-end renders to take a while: a hook every shared pool runs
  // before each frame job. Empty by default.
  static void set_shared_job_hook(std::function<void(std::size_t index)> hook);

  const asio::any_io_executor& executor() const { return executor_; }
  unsigned threads() const { return threads_; }
  std::size_t in_flight_limit() const { return 2 * static_cast<std::size_t>(threads_); }
  // Frames one render works on at the same time. Each holds about 10 MB (source picture, canvas,
  // colour and LZW tables) while it is made; the work is bound by memory traffic and first-touch
  // page faults, so past two frames a render comes barely faster while its memory grows by a
  // frame's worth each (an MCP session's 60-frame render peaks at ~46 MB with two, ~56 with three,
  // ~64 with four). So a render uses at most two workers and the rest of the pool stays for others.
  static constexpr std::size_t kMaxFramesAtOnce = 2;
  std::size_t frames_at_once() const { return std::min<std::size_t>(threads_, kMaxFramesAtOnce); }

  // Test and benchmark hooks: run at the start of every frame job on its worker thread (to
  // shuffle completion order), and a probe to count frames alive. Both may be left empty.
  std::function<void(std::size_t index)> before_job;
  RenderProbe* probe = nullptr;

 private:
  asio::any_io_executor executor_;
  unsigned threads_;
};

// The render of a recording with its frames made on `pool`; the awaiting coroutine is
// suspended, not blocked, while they are. The file is the one render_recording writes.
// The recording, the halo rule and the path are copied, so the caller's may go away.
asio::awaitable<base::Outcome<std::uint64_t>> render_recording_async(source::SyntheticRecording recording,
                                                               theme::CanvasTheme theme, HaloRule halo,
                                                               std::string path,
                                                               platform::OutputOptions options,
                                                               RenderPool pool);

// With a pool as above; without one (no runtime in the process) the one-thread render, run
// on the awaiting thread as render_recording does.
asio::awaitable<base::Outcome<std::uint64_t>> render_recording_async(source::SyntheticRecording recording,
                                                               theme::CanvasTheme theme, HaloRule halo,
                                                               std::string path,
                                                               platform::OutputOptions options,
                                                               std::optional<RenderPool> pool);

// The same, waited for on the calling thread (tools, tests). Never call it on one of the pool's
// own threads: it would wait for work it keeps from running.
base::Outcome<std::uint64_t> render_recording_blocking(const source::SyntheticRecording& recording, theme::CanvasTheme theme,
                                                 const HaloRule& halo, const std::string& path,
                                                 const platform::OutputOptions& options,
                                                 const RenderPool& pool);

}  // namespace velmora::studio
