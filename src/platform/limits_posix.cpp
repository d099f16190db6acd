#include "platform/limits.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora::platform {

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit may still be refused for descriptors; keep the old one then.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

unsigned usable_processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned allocator_arenas_for(unsigned processors) {
  // Measured on 1080p renders: one arena slowed WebM on two cores by 15 %; past four, nothing got
  // faster on 15 cores and each arena more kept 5 to 15 MB.
  return std::clamp(processors / 2, 2u, 4u);
}

unsigned cap_allocator_arenas() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return 0;
  const unsigned arenas = allocator_arenas_for(usable_processors());
  if (mallopt(M_ARENA_MAX, static_cast<int>(arenas)) == 1) return arenas;
#endif
  return 0;
}

}  // namespace velmora::platform
