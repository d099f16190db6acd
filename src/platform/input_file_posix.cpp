#include "platform/input_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::platform {

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

int InputFile::open(const std::string& path) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // O_NONBLOCK: a FIFO opens at once even while nothing writes to it. Reads then never block
  // either; read() below waits with poll() instead.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  fd_ = fd;
  regular_ = S_ISREG(st.st_mode);
  seekable_ = regular_ || S_ISBLK(st.st_mode);
  return 0;
}

std::int64_t InputFile::read(void* buffer, std::size_t size, const std::atomic<bool>* cancel) {
  for (;;) {
    if (cancel && cancel->load()) {
      errno = ECANCELED;
      return -1;
    }
    if (!regular_) {
      // A FIFO that no writer has opened yet reports neither data nor a hang-up, so this waits
      // for the writer too; once a writer has gone, POLLHUP lets read() see the end.
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) return -1;
      if (ready <= 0) continue;
    }
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

std::int64_t InputFile::seek(std::int64_t offset, int whence) {
  if (!seekable_) {
    errno = ESPIPE;
    return -1;
  }
  return ::lseek(fd_, static_cast<off_t>(offset), whence);
}

std::int64_t InputFile::size() const {
  struct stat st {};
  if (!regular_ || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

}  // namespace velmora::platform
