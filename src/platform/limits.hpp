#pragma once
// Process resource limits the HUD and the renderers size themselves by.
#include <cstdint>

namespace velmora::platform {

// Raises the soft limit on open descriptors as far as the hard limit allows and returns the
// limit now in force (a large number where the system sets none).
std::uint64_t raise_descriptor_limit();

// Hands memory the allocator keeps free back to the system (after a large render, say).
void return_free_memory();

// The processors this process may run on (its affinity mask, so `taskset` is honoured), at
// least 1.
unsigned usable_processors();

}  // namespace velmora::platform
