#pragma once
// Runs a blocking function on a thread of its own and resumes the awaiting coroutine with its
// result, so network transfers suspend the task instead of holding a runtime worker.
//
// The thread is never detached: the completion joins it before the coroutine resumes. A
// detached thread could still be running its exit-time clean-up (thread-local destructors,
// OpenSSL's per-thread state) while main returns and the libraries' own exit handlers free the
// same state; joining first means that when the awaited result arrives, the thread is gone.
//
// At most kMaxBlockingThreads such threads exist at once, whoever asks: a further call waits, in
// arrival order and without holding a thread, until one has ended.
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/async_mutex.hpp"

namespace velmora::runtime {

inline constexpr std::size_t kMaxBlockingThreads = 4;

// The permits every blocking call of the process takes one of.
inline AsyncSemaphore& blocking_slots() {
  static AsyncSemaphore slots(kMaxBlockingThreads);
  return slots;
}

namespace detail {
template <typename T, typename Fn>
asio::awaitable<T> run_on_own_thread(Fn fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [fn = std::move(fn)](auto handler) mutable {
        using Handler = decltype(handler);
        // Shared by the thread (until it posts the result) and the posted completion. Whoever
        // drops it last does so outside the thread, so the join below never waits on itself.
        struct Call {
          explicit Call(Handler h) : handler(std::move(h)) {}
          ~Call() {
            if (thread.joinable()) thread.join();
          }
          Handler handler;
          std::mutex starting;  // held until `thread` is assigned
          std::thread thread;
        };
        auto ex = asio::get_associated_executor(handler);
        auto call = std::make_shared<Call>(std::move(handler));
        std::lock_guard assigning(call->starting);
        call->thread = std::thread([fn = std::move(fn), ex, call]() mutable {
          T value = fn();
          asio::post(ex, [call = std::move(call), value = std::move(value)]() mutable {
            { std::lock_guard assigned(call->starting); }
            call->thread.join();
            std::move(call->handler)(std::move(value));
          });
        });
      },
      asio::use_awaitable);
}
}  // namespace detail

template <typename T, typename Fn>
asio::awaitable<T> run_blocking(Fn fn) {
  SemaphoreGuard slot = co_await acquire_guard(blocking_slots());
  co_return co_await detail::run_on_own_thread<T>(std::move(fn));
}

}  // namespace velmora::runtime
