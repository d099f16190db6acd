// Building the runtime's worker pool, also when the system refuses one of its threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <future>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "support/run_awaitable.hpp"

namespace velmora::runtime {
namespace {

TEST(Runtime, WorkerThatCannotStartStopsAndJoinsTheStartedOnes) {
  const struct {
    unsigned workers;
    unsigned failing_start;  // 1-based
  } cases[] = {{4, 1}, {4, 2}, {4, 4}, {1, 1}};
  for (const auto& c : cases) {
    unsigned starts = 0;
    std::atomic<unsigned> finished{0};
    const ThreadStarter starter = [&](const std::function<void()>& body) {
      if (++starts == c.failing_start)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread([&finished, body] {
        body();
        ++finished;
      });
    };
    EXPECT_THROW(Runtime(c.workers, starter), std::system_error) << c.workers << " " << c.failing_start;
    EXPECT_EQ(starts, c.failing_start);
    // Joined, not left running or detached: every started worker has returned.
    EXPECT_EQ(finished.load(), c.failing_start - 1);
  }
}

TEST(Runtime, WorkersStartedThroughTheStarterRunPostedWork) {
  unsigned starts = 0;
  Runtime rt(3, [&](const std::function<void()>& body) {
    ++starts;
    return std::thread(body);
  });
  EXPECT_EQ(starts, 3u);
  EXPECT_EQ(rt.worker_count(), 3u);
  std::promise<std::thread::id> ran;
  asio::post(rt.worker_context(), [&] { ran.set_value(std::this_thread::get_id()); });
  auto where = ran.get_future();
  ASSERT_EQ(where.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id());
}

// A blocking call's thread must be over, its thread-local clean-up included, by the time the
// result arrives: the caller may be main on its way out, whose exit handlers would race the
// thread's own clean-up of shared library state.
std::atomic<int> blocking_threads_cleaned{0};
struct SlowThreadCleanup {
  ~SlowThreadCleanup() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++blocking_threads_cleaned;
  }
};

TEST(RunBlocking, ResumesOnlyAfterTheThreadHasEnded) {
  blocking_threads_cleaned = 0;
  auto routine = []() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    for (int i = 0; i < 3; ++i) {
      const int value = co_await run_blocking<int>([i] {
        thread_local SlowThreadCleanup cleanup;
        (void)cleanup;
        return i * 10;
      });
      seen.push_back(value);
      seen.push_back(blocking_threads_cleaned.load());
    }
    co_return seen;
  };
  EXPECT_EQ(testing::run_awaitable(routine()), (std::vector<int>{0, 1, 10, 2, 20, 3}));
}

TEST(RunBlocking, NoMoreThreadsAtOnceThanTheBound) {
  std::atomic<int> now{0}, most{0};
  auto call = [&](int i) -> asio::awaitable<int> {
    co_return co_await run_blocking<int>([&, i] {
      const int n = ++now;
      int seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --now;
      return i;
    });
  };
  asio::io_context context;
  std::vector<std::future<int>> results;
  for (int i = 0; i < 12; ++i) results.push_back(asio::co_spawn(context, call(i), asio::use_future));
  context.run();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(results[i].get(), i);
  EXPECT_LE(most.load(), static_cast<int>(kMaxBlockingThreads));
  EXPECT_GE(most.load(), 2);  // and they did run side by side
}

}  // namespace
}  // namespace velmora::runtime
