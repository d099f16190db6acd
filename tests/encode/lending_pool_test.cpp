#include "encode/lending_pool.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velmora::encode {
namespace {

// A lent object keeps what the last borrower left in it: the point of lending it again.
struct Scratch {
  std::vector<int> buffer;
};

TEST(LendingPool, MakesOnlyAsManyAsAreLentAtOnceAndLendsThemAgain) {
  LendingPool<Scratch> pool;
  std::set<Scratch*> first;
  {
    auto a = pool.take();
    auto b = pool.take();
    auto c = pool.take();
    first = {&*a, &*b, &*c};
    EXPECT_EQ(first.size(), 3u) << "leases held at once share an object";
    a->buffer.assign(1000, 7);
  }
  EXPECT_EQ(pool.made(), 3u);
  // Given back, the same three are lent again before any new one is made.
  std::set<Scratch*> second;
  bool kept_buffer = false;
  {
    auto a = pool.take();
    auto b = pool.take();
    auto c = pool.take();
    second = {&*a, &*b, &*c};
    for (Scratch* s : second) kept_buffer = kept_buffer || s->buffer.capacity() >= 1000;
    auto d = pool.take();
    EXPECT_EQ(first.count(&*d), 0u) << "a fourth lease at once got a lent object";
    EXPECT_EQ(pool.made(), 4u);
  }
  EXPECT_EQ(second, first);
  EXPECT_TRUE(kept_buffer);
  // One at a time, one object serves every lease.
  for (int i = 0; i < 10; ++i) auto lease = pool.take();
  EXPECT_EQ(pool.made(), 4u);
}

TEST(LendingPool, CallersRunningAtOnceGetDistinctObjects) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 50;
  LendingPool<Scratch> pool;
  std::barrier all_holding(kThreads);
  std::mutex mutex;
  std::vector<std::set<Scratch*>> held(kRounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        {
          auto lease = pool.take();
          {
            std::lock_guard lock(mutex);
            held[round].insert(&*lease);
          }
          all_holding.arrive_and_wait();  // every thread holds its lease here
        }
        all_holding.arrive_and_wait();  // every lease is back before the next round
      }
    });
  for (auto& th : threads) th.join();
  for (int round = 0; round < kRounds; ++round)
    EXPECT_EQ(held[round].size(), static_cast<std::size_t>(kThreads)) << "round " << round;
  EXPECT_EQ(pool.made(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace velmora::encode
