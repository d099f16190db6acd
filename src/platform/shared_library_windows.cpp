#include <cstdlib>
#include <utility>

#include "platform/shared_library.hpp"
#include "platform/windows_text.hpp"

namespace velmora::platform {

namespace {

// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS: the executable's folder and System32, never the working
// directory (where anyone may drop a DLL). The DLL's own folder serves its dependencies.
HMODULE load_from(const std::wstring& file, DWORD flags) { return ::LoadLibraryExW(file.c_str(), nullptr, flags); }

// The libraries may also be installed on PATH (an FFmpeg build unpacked somewhere), which the
// safe search leaves out: each PATH folder is tried with the full file name.
HMODULE load_from_path(const std::wstring& name) {
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return nullptr;
  std::wstring path(size, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    // Only absolute folders: a relative entry would be the working directory again.
    const bool absolute = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                          (dir.size() >= 2 && dir[0] == L'\\' && dir[1] == L'\\');
    if (!absolute) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    const std::wstring file = dir + name;
    if (::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    if (HMODULE h = load_from(file, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) return h;
  }
  return nullptr;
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
  const std::wstring wide = windows::widen(name);
  // Windows binds every import when it loads a DLL, so a broken one fails here as required.
  HMODULE h = load_from(wide, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  DWORD err = h ? 0 : ::GetLastError();
  const bool bare_name = name.find_first_of("\\/:") == std::string::npos;
  if (!h && bare_name && err == ERROR_MOD_NOT_FOUND) {
    h = load_from_path(wide);
    if (!h && ::GetLastError() != ERROR_MOD_NOT_FOUND && ::GetLastError() != 0) err = ::GetLastError();
  }
  if (!h) {
    error_ = name + ": " + windows::error_text(err);
    return false;
  }
  handle_ = reinterpret_cast<void*>(h);
  error_.clear();
  return true;
}

void* SharedLibrary::symbol(const char* name) {
  if (!handle_) {
    error_ = "the library is not loaded";
    return nullptr;
  }
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (!address) {
    error_ = std::string(name) + ": " + windows::error_text(::GetLastError());
    return nullptr;
  }
  return reinterpret_cast<void*>(address);
}

void SharedLibrary::close() {
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

}  // namespace velmora::platform
