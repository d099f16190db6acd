#pragma once
// The one way CPU work leaves the thread that asks for it: jobs handed over in order, run on a
// pool's threads, and their results taken back in the same order.
//
// Two bounds hold whatever the timing: at most `window` jobs are handed over and not yet taken
// (so the memory a producer holds does not grow with its input), and at most `running` of them
// run on the pool at the same time (so one producer leaves the rest of the pool to others). A
// job that fails (an error outcome, or an exception, whose text becomes the error) stops the
// rest: no job that has not begun will begin, submit refuses more, and the jobs after it are
// taken as that failure. Jobs already running are waited for by the destructor, so what they
// touch may live on the producer's stack.
//
// A job nobody has begun when its result is wanted is run by the taker itself: a producer that
// is itself a worker of the pool never waits for work queued behind it, and without a pool
// (no executor given) every job simply runs when it is taken.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/outcome.hpp"

namespace velmora::runtime {

// Threads that take CPU work: an executor and how many threads serve it.
struct WorkerPool {
  asio::any_io_executor executor;
  unsigned threads = 1;
};

// The process runtime's workers (runtime::Runtime::current()), if there is a runtime.
std::optional<WorkerPool> shared_workers();

template <typename T>
class OrderedJobs {
 public:
  using Job = std::function<base::Outcome<T>()>;
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // `window` and `running` are at least 1.
  OrderedJobs(std::optional<WorkerPool> pool, std::size_t window, std::size_t running = kUnbounded)
      : state_(std::make_shared<State>()) {
    if (pool) state_->executor = pool->executor;
    state_->window = window ? window : 1;
    state_->max_running = running ? running : 1;
  }
  // Nothing not yet begun begins; the jobs running are waited for.
  ~OrderedJobs() {
    stop();
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->executing == 0; });
  }
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;

  // Handed over and not yet taken.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
  }
  bool full() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size() >= state_->window;
  }
  // A job failed, or stop() was called: nothing more is accepted.
  bool stopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
  }

  // Hands over the next job; false, and the job is dropped unrun, when the window is full or
  // the jobs have stopped.
  bool submit(Job job) {
    bool start_worker = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopped || state_->entries.size() >= state_->window) return false;
      state_->entries.push_back(Entry{std::move(job), Phase::Queued, std::nullopt});
      if (state_->executor && state_->workers < state_->max_running) {
        ++state_->workers;
        start_worker = true;
      }
    }
    if (start_worker) asio::post(*state_->executor, [s = state_] { drain(s); });
    return true;
  }

  // No job that has not begun will begin; those not begun are taken as "cancelled" (or as the
  // failure that stopped them).
  void stop() {
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      drop_queued(*state_);
      wake = wake_if_ready(*state_);
    }
    state_->changed.notify_all();
    if (wake) wake();
  }

  // The oldest job's result, waited for on this thread (run here if no worker has begun it).
  // Only while size() > 0.
  base::Outcome<T> take() {
    std::unique_lock lock(state_->mutex);
    Entry& oldest = state_->entries.front();
    if (oldest.phase == Phase::Queued) {
      oldest.phase = Phase::Running;
      ++state_->executing;
      Job job = std::move(oldest.job);
      lock.unlock();
      base::Outcome<T> result = run(job);
      lock.lock();
      --state_->executing;
      finish(*state_, state_->entries.front(), std::move(result));
      state_->changed.notify_all();
    }
    state_->changed.wait(lock, [&] { return state_->entries.front().phase == Phase::Done; });
    return pop(*state_);
  }

  // The same for a coroutine, which is suspended, not blocked, while the job runs on the pool.
  // Without a pool the job runs here.
  asio::awaitable<base::Outcome<T>> async_take() {
    if (!state_->executor) co_return take();
    // A plain pointer: the jobs outlive the wait, and GCC 12 mishandles owning captures of a
    // temporary inside a co_await expression (one shared_ptr release too many).
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [s = state_.get()](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> resume = [ex, shared] { asio::post(ex, [shared] { std::move(*shared)(); }); };
          std::unique_lock lock(s->mutex);
          if (s->entries.front().phase == Phase::Done) {
            lock.unlock();
            resume();
            return;
          }
          s->wake = std::move(resume);
        },
        asio::use_awaitable);
    std::lock_guard lock(state_->mutex);
    co_return pop(*state_);
  }

 private:
  enum class Phase { Queued, Running, Done };
  struct Entry {
    Job job;
    Phase phase = Phase::Queued;
    std::optional<base::Outcome<T>> result;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<asio::any_io_executor> executor;
    std::size_t window = 1;
    std::size_t max_running = 1;
    std::deque<Entry> entries;  // oldest first
    std::size_t workers = 0;    // drain loops posted or running
    std::size_t executing = 0;  // jobs running, on the pool or in take()
    bool stopped = false;
    std::optional<std::string> failure;
    std::function<void()> wake;  // the coroutine waiting for the oldest entry
  };

  static base::Outcome<T> run(Job& job) {
    try {
      return job();
    } catch (const std::exception& e) {
      return base::unexpected(e.what());
    }
  }

  static base::Unexpected stopped_error(const State& s) {
    return base::unexpected(s.failure ? *s.failure : std::string("cancelled"));
  }

  // Under the lock: records a result; a failure stops what has not begun.
  static void finish(State& s, Entry& entry, base::Outcome<T> result) {
    const bool failed = !result.has_value();
    std::string error = failed ? result.error() : std::string();
    entry.result.emplace(std::move(result));
    entry.phase = Phase::Done;
    entry.job = nullptr;
    if (failed && !s.stopped) {
      s.failure = std::move(error);
      drop_queued(s);
    }
  }

  static void drop_queued(State& s) {
    s.stopped = true;
    for (Entry& e : s.entries)
      if (e.phase == Phase::Queued) {
        e.phase = Phase::Done;
        e.job = nullptr;
        e.result.emplace(stopped_error(s));
      }
  }

  // Wakes the coroutine waiting for the oldest entry once it is done.
  static std::function<void()> wake_if_ready(State& s) {
    if (s.wake && !s.entries.empty() && s.entries.front().phase == Phase::Done) return std::exchange(s.wake, nullptr);
    return nullptr;
  }

  static base::Outcome<T> pop(State& s) {
    base::Outcome<T> result = std::move(*s.entries.front().result);
    s.entries.pop_front();
    return result;
  }

  // One of the pool's loops: runs the oldest job not begun until none is left.
  static void drain(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
      Entry* next = nullptr;
      for (Entry& e : s->entries)
        if (e.phase == Phase::Queued) {
          next = &e;
          break;
        }
      if (!next) break;
      next->phase = Phase::Running;
      ++s->executing;
      Job job = std::move(next->job);
      // Entries are only appended or popped from the front, and this one cannot be popped
      // before it is done, so the pointer stays valid across the unlock.
      lock.unlock();
      base::Outcome<T> result = run(job);
      job = nullptr;
      lock.lock();
      --s->executing;
      finish(*s, *next, std::move(result));
      std::function<void()> wake = wake_if_ready(*s);
      s->changed.notify_all();
      if (wake) {
        lock.unlock();
        wake();
        lock.lock();
      }
    }
    --s->workers;
  }

  std::shared_ptr<State> state_;
};

}  // namespace velmora::runtime
