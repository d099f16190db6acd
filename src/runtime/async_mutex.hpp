#pragma once
// Asynchronous locks that suspend the waiting coroutine instead of blocking its thread and
// hand the lock over strictly in arrival order.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::runtime {

// A counting semaphore with a FIFO queue of suspended waiters.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Completes once a permit is held. A waiter is resumed on its own executor.
  asio::awaitable<void> acquire() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> resume = [ex, shared]() {
            asio::post(ex, [shared]() mutable { std::move(*shared)(); });
          };
          std::unique_lock guard(state_);
          if (available_ > 0 && waiters_.empty()) {
            --available_;
            guard.unlock();
            resume();
            return;
          }
          waiters_.push_back(std::move(resume));
        },
        asio::use_awaitable);
  }

  // Hands the permit to the longest waiter, or returns it to the pool.
  void release() {
    std::function<void()> next;
    {
      std::lock_guard guard(state_);
      if (waiters_.empty()) {
        ++available_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  std::size_t waiting() const {
    std::lock_guard guard(state_);
    return waiters_.size();
  }

 private:
  mutable std::mutex state_;
  std::size_t available_;
  std::deque<std::function<void()>> waiters_;
};

// Releases a held permit when it goes out of scope.
class SemaphoreGuard {
 public:
  explicit SemaphoreGuard(AsyncSemaphore& s) : sem_(&s) {}
  SemaphoreGuard(SemaphoreGuard&& o) noexcept : sem_(o.sem_) { o.sem_ = nullptr; }
  SemaphoreGuard(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(SemaphoreGuard&&) = delete;
  ~SemaphoreGuard() {
    if (sem_) sem_->release();
  }

 private:
  AsyncSemaphore* sem_;
};

// Mutual exclusion on top of the semaphore: one permit.
class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}
  asio::awaitable<void> lock() { return sem_.acquire(); }
  void unlock() { sem_.release(); }
  // Waits for the lock and returns a guard that gives it up.
  asio::awaitable<SemaphoreGuard> scoped_lock() {
    co_await sem_.acquire();
    co_return SemaphoreGuard(sem_);
  }
  std::size_t waiting() const { return sem_.waiting(); }

 private:
  AsyncSemaphore sem_;
};

// Waits for a permit and returns its guard.
inline asio::awaitable<SemaphoreGuard> acquire_guard(AsyncSemaphore& s) {
  co_await s.acquire();
  co_return SemaphoreGuard(s);
}

}  // namespace velmora::runtime
