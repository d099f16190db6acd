#include "platform/limits.hpp"

#include <malloc.h>

namespace velmora::platform {

std::uint64_t raise_descriptor_limit() {
  // Sockets and files are kernel handles, which have no per-process limit to raise short of
  // the kernel's own (2^24 handles per process).
  return std::uint64_t{1} << 24;
}

void return_free_memory() { ::_heapmin(); }

}  // namespace velmora::platform
