#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

namespace velmora::runtime {
namespace {

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, GrantsTheLockInArrivalOrder) {
  asio::io_context ctx;
  AsyncMutex mutex;
  std::vector<int> order;
  // The first task holds the lock while the others queue up behind it, in spawn order.
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await mutex.lock();
    for (int i = 0; i < 5; ++i) co_await yield_once();
    order.push_back(0);
    mutex.unlock();
  }, asio::detached);
  for (int id = 1; id <= 5; ++id) {
    asio::co_spawn(ctx, [&, id]() -> asio::awaitable<void> {
      auto guard = co_await mutex.scoped_lock();
      co_await yield_once();  // hold it across a suspension
      order.push_back(id);
    }, asio::detached);
  }
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncMutex, WaitingDoesNotBlockTheThread) {
  // One thread: if waiting blocked it, the holder could never run again to unlock.
  asio::io_context ctx;
  AsyncMutex mutex;
  int other_work = 0;
  bool waiter_ran = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await mutex.lock();
    asio::steady_timer t(ctx, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(mutex.waiting(), 1u);
    mutex.unlock();
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await mutex.lock();
    waiter_ran = true;
    EXPECT_GT(other_work, 0);  // the thread kept serving other tasks meanwhile
    mutex.unlock();
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      ++other_work;
      co_await yield_once();
    }
  }, asio::detached);
  ctx.run();
  EXPECT_TRUE(waiter_ran);
}

TEST(AsyncSemaphore, BoundsConcurrencyAcrossThreads) {
  asio::thread_pool pool(8);
  AsyncSemaphore slots(3);
  std::atomic<int> inside{0}, peak{0}, done{0};
  for (int i = 0; i < 40; ++i) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      auto guard = co_await acquire_guard(slots);
      const int now = ++inside;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --inside;
      ++done;
    }, asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);
}

}  // namespace
}  // namespace velmora::runtime
