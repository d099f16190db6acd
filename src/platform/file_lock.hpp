#pragma once
// An exclusive lock held through a lock file, for work that must not run twice at once on the
// same files (two updates of one executable), between threads and processes alike.
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace velmora::platform {

struct LockAttempt;

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return handle_ != -1; }
  // Removes the lock file, then gives up the lock; nothing when not held.
  void release();

 private:
  friend LockAttempt try_lock_file(const std::filesystem::path& path);
  FileLock(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  std::filesystem::path path_;
  std::intptr_t handle_ = -1;
};

struct LockAttempt {
  enum class Status { Locked, Busy, Failed } status = Status::Failed;
  FileLock lock;         // held when Locked
  std::error_code error;  // set when Failed
};

// Creates the lock file when needed and tries once to lock it, without waiting: Busy while
// another holder has it.
LockAttempt try_lock_file(const std::filesystem::path& path);

}  // namespace velmora::platform
