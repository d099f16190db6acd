#include <dlfcn.h>

#include <utility>

#include "platform/shared_library.hpp"

namespace velmora::platform {

namespace {
std::string last_dl_error(const char* fallback) {
  const char* text = dlerror();
  return text ? text : fallback;
}
}  // namespace

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

bool SharedLibrary::open(const std::string& name) {
  close();
  dlerror();  // clears an older message
  // Local: the library's symbols serve only the lookups made through this handle.
  handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    error_ = last_dl_error("cannot load the library");
    return false;
  }
  error_.clear();
  return true;
}

void* SharedLibrary::symbol(const char* name) {
  if (!handle_) {
    error_ = "the library is not loaded";
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle_, name);
  // A symbol may be null by right; only dlerror tells a failure.
  const char* text = dlerror();
  if (text) {
    error_ = text;
    return nullptr;
  }
  if (!address) error_ = std::string(name) + " is null";
  return address;
}

void SharedLibrary::close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace velmora::platform
