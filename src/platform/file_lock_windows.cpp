#include "platform/file_lock.hpp"

#include <utility>

#include "platform/windows_text.hpp"

namespace velmora::platform {

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void FileLock::release() {
  if (handle_ == -1) return;
  // Opened delete-on-close: closing the only handle removes the file.
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

LockAttempt try_lock_file(const std::filesystem::path& path) {
  using Status = LockAttempt::Status;
  // The lock is the open itself: no sharing, so a second open fails while the first holds it,
  // and the file goes away with the handle, also when the process dies.
  for (int pass = 0; pass < 64; ++pass) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) return {Status::Locked, FileLock(path, reinterpret_cast<std::intptr_t>(h)), {}};
    const DWORD e = ::GetLastError();
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) return {Status::Busy, {}, {}};
    // A holder that has just closed leaves the name pending deletion for a moment.
    if (e == ERROR_ACCESS_DENIED && ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      ::Sleep(1);
      continue;
    }
    return {Status::Failed, {}, {static_cast<int>(e), std::system_category()}};
  }
  return {Status::Failed, {}, std::make_error_code(std::errc::resource_unavailable_try_again)};
}

}  // namespace velmora::platform
