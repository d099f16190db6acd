// The ordered job primitive: results in the order handed over whatever the timing, both bounds
// held, a failure that stops what has not begun, and no deadlock when a worker of the pool is
// the one waiting.
#include "runtime/ordered_jobs.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace velmora::runtime {
namespace {

using namespace std::chrono_literals;

WorkerPool pool_of(Runtime& rt) { return WorkerPool{rt.worker_context().get_executor(), rt.worker_count()}; }

// Counts the jobs running at once.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> max{0};
  void enter() {
    const int n = ++now;
    int seen = max.load();
    while (n > seen && !max.compare_exchange_weak(seen, n)) {
    }
  }
  void leave() { --now; }
};

TEST(OrderedJobs, ResultsComeInOrderAndBothBoundsHold) {
  Runtime rt(6);
  const struct {
    std::size_t window, running;
  } cases[] = {{1, 1}, {3, 2}, {8, 3}, {8, 8}};
  for (const auto& c : cases) {
    Concurrency running;
    OrderedJobs<int> jobs(pool_of(rt), c.window, c.running);
    std::mt19937 rng(static_cast<unsigned>(c.window * 31 + c.running));
    std::vector<int> taken;
    int next = 0;
    constexpr int kJobs = 60;
    while (static_cast<int>(taken.size()) < kJobs) {
      while (next < kJobs && !jobs.full()) {
        const int delay = static_cast<int>(rng() % 3);
        const int index = next++;
        ASSERT_TRUE(jobs.submit([&running, delay, index]() -> base::Outcome<int> {
          running.enter();
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          running.leave();
          return index;
        }));
      }
      // The window: a full set refuses one more.
      EXPECT_LE(jobs.size(), c.window);
      if (jobs.full()) {
        EXPECT_FALSE(jobs.submit([] { return base::Outcome<int>(-1); }));
      }
      const auto r = jobs.take();
      ASSERT_TRUE(r.has_value()) << r.error();
      taken.push_back(r.value());
    }
    std::vector<int> expected(kJobs);
    for (int i = 0; i < kJobs; ++i) expected[i] = i;
    EXPECT_EQ(taken, expected) << c.window << "/" << c.running;
    // The taker may run the oldest job itself besides the pool's `running`.
    EXPECT_LE(running.max.load(), static_cast<int>(c.running) + 1) << c.window << "/" << c.running;
  }
}

TEST(OrderedJobs, PoolRunsNoMoreThanItsBoundWhileTheTakerWaits) {
  Runtime rt(6);
  Concurrency running;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  OrderedJobs<int> jobs(pool_of(rt), 8, 2);
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(jobs.submit([&running, go, i]() -> base::Outcome<int> {
      running.enter();
      go.wait();
      running.leave();
      return i;
    }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.max.load(), 2);  // six threads idle, yet only two jobs begun
  release.set_value();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(jobs.take().value(), i);
  EXPECT_LE(running.max.load(), 3);
}

TEST(OrderedJobs, FailureStopsWhatHasNotBegunAndIsReportedInOrder) {
  for (const bool with_pool : {true, false}) {
    Runtime rt(2);
    std::atomic<int> ran{0};
    OrderedJobs<int> jobs(with_pool ? std::optional<WorkerPool>(pool_of(rt)) : std::nullopt, 20, 1);
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(jobs.submit([&ran, i]() -> base::Outcome<int> {
        ++ran;
        if (i == 3) throw std::runtime_error("frame 3 is broken");
        if (i == 5) return base::unexpected("frame 5 is broken too");
        return i;
      }));
    // With a pool, its one worker meets the failure before anything is taken (a taker would
    // run the oldest job itself, beside the worker).
    for (int i = 0; with_pool && !jobs.stopped() && i < 3000; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(jobs.take().value(), i) << with_pool;
    const auto failed = jobs.take();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "frame 3 is broken");
    EXPECT_TRUE(jobs.stopped());
    EXPECT_FALSE(jobs.submit([] { return base::Outcome<int>(0); }));
    // One at a time on the pool: nothing after the failure began, and the rest is taken as it.
    while (jobs.size() > 0) {
      const auto rest = jobs.take();
      ASSERT_FALSE(rest.has_value());
      EXPECT_EQ(rest.error(), "frame 3 is broken");
    }
    EXPECT_EQ(ran.load(), 4) << with_pool;
  }
}

TEST(OrderedJobs, WorkerOfTheSamePoolWaitingOnItsJobsRunsThemItself) {
  // The only worker hands jobs to its own pool and waits: without the taker running what no
  // worker began, this would never finish.
  Runtime rt(1);
  std::promise<std::vector<int>> done;
  asio::post(rt.worker_context(), [&] {
    OrderedJobs<int> jobs(pool_of(rt), 4);
    std::vector<int> out;
    for (int i = 0; i < 4; ++i) jobs.submit([i] { return base::Outcome<int>(i * i); });
    while (jobs.size() > 0) out.push_back(jobs.take().value());
    done.set_value(out);
  });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::vector<int>{0, 1, 4, 9}));
}

TEST(OrderedJobs, CoroutineTakesInOrderWhileItsThreadKeepsServing) {
  Runtime rt(4);
  asio::io_context here(1);
  auto guard = asio::make_work_guard(here);
  std::vector<int> out;
  std::atomic<int> ticks{0};
  asio::co_spawn(
      here,
      [&]() -> asio::awaitable<void> {
        OrderedJobs<int> jobs(pool_of(rt), 3, 2);
        int next = 0;
        while (out.size() < 12) {
          while (next < 12 && jobs.submit([i = next] {
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * (i % 3)));
            return base::Outcome<int>(i);
          }))
            ++next;
          out.push_back((co_await jobs.async_take()).value());
        }
      },
      [&](std::exception_ptr) { guard.reset(); });
  // Other work on the same thread gets its turn while the jobs run.
  std::function<void()> tick = [&] {
    ++ticks;
    if (guard.owns_work()) asio::post(here, tick);
  };
  asio::post(here, tick);
  here.run();
  std::vector<int> expected(12);
  for (int i = 0; i < 12; ++i) expected[i] = i;
  EXPECT_EQ(out, expected);
  EXPECT_GT(ticks.load(), 1);
}

}  // namespace
}  // namespace velmora::runtime
