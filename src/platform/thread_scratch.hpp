#pragma once
// Scratch objects kept per thread (a table or buffer reused from call to call on the same
// thread). Plain `thread_local` does this everywhere but on MinGW-w64: there, thread_local
// storage is emulated and freed before the objects' destructors run when a thread ends, so an
// object with a destructor corrupts the heap at every thread exit. The Windows build keeps
// them in fiber-local slots instead, whose clean-up hands over the object itself.
#include <cstdint>

namespace velmora::platform {

#if defined(_WIN32)
namespace detail {
// A slot that ends each thread's value with `destroy`.
std::uint32_t new_thread_slot();
void* thread_slot_value(std::uint32_t slot);
void set_thread_slot_value(std::uint32_t slot, void* value, void (*destroy)(void*));
}  // namespace detail
#endif

// This thread's T, value-initialised on the thread's first call and destroyed when it ends.
template <class T>
T& thread_scratch() {
#if defined(_WIN32)
  static const std::uint32_t slot = detail::new_thread_slot();
  if (void* value = detail::thread_slot_value(slot)) return *static_cast<T*>(value);
  T* fresh = new T();
  detail::set_thread_slot_value(slot, fresh, [](void* p) { delete static_cast<T*>(p); });
  return *fresh;
#else
  thread_local T value{};
  return value;
#endif
}

}  // namespace velmora::platform
