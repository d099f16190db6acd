#pragma once
// Scratch objects lent to one caller at a time and kept for the next one. Used instead of a
// per-thread object where the callers run on the runtime's long-lived workers: a per-thread
// table stays for every worker that ever used it, where the callers under way at once need only
// a few. The pool makes an object only when all it holds are lent, so it ends up holding as many
// as were ever lent at once.
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora::encode {

template <class T>
class LendingPool {
 public:
  // The lent object; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give_back(std::move(item_)); }
    T& operator*() const { return *item_; }
    T* operator->() const { return item_.get(); }

   private:
    friend class LendingPool;
    Lease(LendingPool& pool, std::unique_ptr<T> item) : pool_(pool), item_(std::move(item)) {}
    LendingPool& pool_;
    std::unique_ptr<T> item_;
  };

  Lease take() {
    std::unique_ptr<T> item;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        item = std::move(free_.back());
        free_.pop_back();
      } else {
        ++made_;
      }
    }
    if (!item) item = std::make_unique<T>();
    return Lease(*this, std::move(item));
  }

  // The objects made so far (lent or waiting).
  std::size_t made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  void give_back(std::unique_ptr<T> item) {
    if (!item) return;
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(item));
  }

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
  std::size_t made_ = 0;
};

}  // namespace velmora::encode
