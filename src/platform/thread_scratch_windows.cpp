#include "platform/thread_scratch.hpp"

#include <cstdlib>

#include "platform/windows_text.hpp"

namespace velmora::platform::detail {
namespace {

struct Entry {
  void* value;
  void (*destroy)(void*);
};

// Runs on the ending thread, after its code has returned.
void WINAPI end_entry(void* data) {
  auto* entry = static_cast<Entry*>(data);
  if (!entry) return;
  entry->destroy(entry->value);
  delete entry;
}

}  // namespace

std::uint32_t new_thread_slot() {
  const DWORD slot = ::FlsAlloc(end_entry);
  // Out of slots (the system has over a thousand): nothing else would work either.
  if (slot == FLS_OUT_OF_INDEXES) std::abort();
  return slot;
}

void* thread_slot_value(std::uint32_t slot) {
  auto* entry = static_cast<Entry*>(::FlsGetValue(slot));
  return entry ? entry->value : nullptr;
}

void set_thread_slot_value(std::uint32_t slot, void* value, void (*destroy)(void*)) {
  ::FlsSetValue(slot, new Entry{value, destroy});
}

}  // namespace velmora::platform::detail
