#pragma once
// The process's asynchronous runtime: the main routine runs on the main thread while
// detached tasks (HUD connections, the updater) run on a pool of worker threads.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace velmora::runtime {

// Starts one worker thread running the given body. The default is std::thread; tests give
// their own to make a start fail.
using ThreadStarter = std::function<std::thread(const std::function<void()>& body)>;

class Runtime {
 public:
  // One worker per logical processor (at least one) unless a count is given. If a worker
  // cannot be started, the ones already started are stopped and the failure is thrown.
  explicit Runtime(unsigned workers = 0, const ThreadStarter& start_thread = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's runtime while one exists (the latest made, if several), else nullptr: lets a
  // front end reach the shared worker pool without passing it through every call.
  static Runtime* current();

  asio::io_context& main_context() { return main_; }
  asio::io_context& worker_context() { return workers_; }
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // Runs the routine on the calling thread until it finishes, then returns its value.
  template <typename T>
  T block_on(asio::awaitable<T> routine) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(main_, std::move(routine), [&](std::exception_ptr e, T value) {
      if (e) failure = e;
      else result.emplace(std::move(value));
    });
    main_.run();
    main_.restart();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

 private:
  void stop_workers();

  asio::io_context main_;
  asio::io_context workers_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_workers_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::runtime
