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

// How many allocator arenas a process with `processors` usable processors keeps at most. glibc
// gives each thread that meets contention an arena of its own, up to eight per processor; every
// arena holds on to the free memory of the big frames that passed through it, so a render whose
// work moves over the runtime's workers ends up keeping several frames' worth per worker.
// A few arenas keep the threads from queueing on one lock while the memory held stays near
// what is in use.
unsigned allocator_arenas_for(unsigned processors);

// Caps the allocator's arenas at allocator_arenas_for(usable_processors()); call it first thing
// in main, before any thread starts. Returns the cap set, or 0 where it is left alone: a
// MALLOC_ARENA_MAX in the environment wins, and allocators other than glibc's have no such cap.
unsigned cap_allocator_arenas();

}  // namespace velmora::platform
