// Building the runtime's worker pool, also when the system refuses one of its threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <system_error>

#include <asio/post.hpp>

#include "runtime/runtime.hpp"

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

}  // namespace
}  // namespace velmora::runtime
