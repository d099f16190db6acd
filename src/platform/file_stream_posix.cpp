#include "platform/file_stream.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::platform {

std::int64_t seek_stream(std::FILE* stream, std::int64_t offset, int whence) {
  if (::fseeko(stream, static_cast<off_t>(offset), whence) != 0) return -1;
  return static_cast<std::int64_t>(::ftello(stream));
}

bool truncate_stream(std::FILE* stream, std::uint64_t size) {
  if (std::fflush(stream) != 0) return false;
  if (::ftruncate(::fileno(stream), static_cast<off_t>(size)) != 0) return false;
  return seek_stream(stream, 0, SEEK_END) >= 0;
}

StreamReadBack::StreamReadBack(std::FILE* stream) : native_(::fcntl(::fileno(stream), F_DUPFD_CLOEXEC, 0)) {}

StreamReadBack::~StreamReadBack() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

bool StreamReadBack::valid() const { return native_ >= 0; }

std::int64_t StreamReadBack::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // pread leaves the descriptor's position, which the stream shares, as it is.
    const ssize_t n = ::pread(static_cast<int>(native_), static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace velmora::platform
