#pragma once
// Runs a blocking function on a thread of its own and resumes the awaiting coroutine with its
// result, so network transfers suspend the task instead of holding a runtime worker.
#include <memory>
#include <thread>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::runtime {

template <typename T, typename Fn>
asio::awaitable<T> run_blocking(Fn fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [fn = std::move(fn)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::thread([fn = std::move(fn), ex, shared]() mutable {
          T value = fn();
          asio::post(ex, [shared, value = std::move(value)]() mutable { std::move(*shared)(std::move(value)); });
        }).detach();
      },
      asio::use_awaitable);
}

}  // namespace velmora::runtime
