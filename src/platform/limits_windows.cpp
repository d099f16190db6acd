#include "platform/limits.hpp"

#include <malloc.h>
#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace velmora::platform {

std::uint64_t raise_descriptor_limit() {
  // Sockets and files are kernel handles, which have no per-process limit to raise short of
  // the kernel's own (2^24 handles per process).
  return std::uint64_t{1} << 24;
}

void return_free_memory() { ::_heapmin(); }

unsigned usable_processors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned allocator_arenas_for(unsigned processors) {
  // Measured on 1080p renders: one arena slowed WebM on two cores by 15 %; past four, nothing got
  // faster on 15 cores and each arena more kept 5 to 15 MB.
  return std::clamp(processors / 2, 2u, 4u);
}

// The Windows heap has no arenas to cap.
unsigned cap_allocator_arenas() { return 0; }

}  // namespace velmora::platform
