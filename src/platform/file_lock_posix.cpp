#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmora::platform {

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void FileLock::release() {
  if (handle_ == -1) return;
  // Unlinked while still locked: whoever opens the name from now on gets a new file, and
  // whoever opened the old one before finds, once it gets the lock, that it is no longer there.
  ::unlink(path_.c_str());
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

LockAttempt try_lock_file(const std::filesystem::path& path) {
  using Status = LockAttempt::Status;
  // Each pass that finds a removed file means a holder has just finished; a few suffice.
  for (int pass = 0; pass < 64; ++pass) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return {Status::Failed, {}, {errno, std::generic_category()}};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EINTR) continue;
      if (e == EWOULDBLOCK) return {Status::Busy, {}, {}};
      return {Status::Failed, {}, {e, std::generic_category()}};
    }
    // A lock on a file that is no longer at the path excludes nobody: start again.
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return {Status::Locked, FileLock(path, fd), {}};
    ::close(fd);
  }
  return {Status::Failed, {}, std::make_error_code(std::errc::resource_unavailable_try_again)};
}

}  // namespace velmora::platform
