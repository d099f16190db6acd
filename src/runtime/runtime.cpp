#include "runtime/runtime.hpp"

#include "runtime/ordered_jobs.hpp"

#include <atomic>

namespace velmora::runtime {
namespace {
std::atomic<Runtime*> current_runtime{nullptr};
}  // namespace

Runtime* Runtime::current() { return current_runtime.load(); }

std::optional<WorkerPool> shared_workers() {
  Runtime* rt = Runtime::current();
  if (!rt) return std::nullopt;
  return WorkerPool{rt->worker_context().get_executor(), rt->worker_count()};
}

Runtime::Runtime(unsigned workers, const ThreadStarter& start_thread)
    : main_(1), keep_workers_(asio::make_work_guard(workers_)) {
  if (workers == 0) workers = std::thread::hardware_concurrency();
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  const std::function<void()> body = [this] { workers_.run(); };
  try {
    for (unsigned i = 0; i < workers; ++i)
      threads_.push_back(start_thread ? start_thread(body) : std::thread(body));
  } catch (...) {
    // A thread the system refused (no memory for its stack, a thread limit): the ones already
    // running must be stopped and joined before the failure goes on, or their destruction
    // would end the process.
    stop_workers();
    throw;
  }
  current_runtime.store(this);
}

Runtime::~Runtime() {
  Runtime* self = this;
  current_runtime.compare_exchange_strong(self, nullptr);
  stop_workers();
}

void Runtime::stop_workers() {
  keep_workers_.reset();
  workers_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace velmora::runtime
