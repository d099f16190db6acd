#pragma once
// A shared library loaded while the program runs, for code that only some commands need: the
// executable then starts without it, and a missing library fails only the command that wants it.
#include <string>

namespace velmora::platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  // Unloads the library: nothing resolved from it may be used afterwards.
  ~SharedLibrary() { close(); }

  // Loads the library by file name, searched the system's usual way ("libz.so.1"), with all
  // its symbols bound at once so that a broken library fails here, not in a later call.
  // False with error() set on failure.
  bool open(const std::string& name);
  bool loaded() const { return handle_ != nullptr; }
  // The address of an exported symbol, or nullptr with error() set.
  void* symbol(const char* name);
  // The system's reason for the last failure.
  const std::string& error() const { return error_; }
  void close();

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace velmora::platform
