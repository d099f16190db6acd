#include "platform/file_stream.hpp"

#include <sys/types.h>

namespace velmora::platform {

std::int64_t seek_stream(std::FILE* stream, std::int64_t offset, int whence) {
  if (::fseeko(stream, static_cast<off_t>(offset), whence) != 0) return -1;
  return static_cast<std::int64_t>(::ftello(stream));
}

}  // namespace velmora::platform
