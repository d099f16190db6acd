#include "runtime/runtime.hpp"

namespace velmora::runtime {

Runtime::Runtime(unsigned workers) : main_(1), keep_workers_(asio::make_work_guard(workers_)) {
  if (workers == 0) workers = std::thread::hardware_concurrency();
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { workers_.run(); });
}

Runtime::~Runtime() {
  keep_workers_.reset();
  workers_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace velmora::runtime
