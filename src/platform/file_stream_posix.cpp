#include "platform/file_stream.hpp"

#include <sys/types.h>
#include <unistd.h>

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

}  // namespace velmora::platform
