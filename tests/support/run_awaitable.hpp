#pragma once
// Runs one coroutine to completion on a context of its own, for tests of code that awaits.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <utility>

namespace velmora::testing {

// Returns what the coroutine returns; an exception it throws is thrown again here.
template <typename T>
T run_awaitable(asio::awaitable<T> task) {
  asio::io_context context;
  auto result = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return result.get();
}

}  // namespace velmora::testing
