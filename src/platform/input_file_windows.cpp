#include "platform/input_file.hpp"

#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "platform/windows_text.hpp"

namespace velmora::platform {
namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// errno for the Windows errors an open or read meets.
int errno_of(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_BROKEN_PIPE: return EPIPE;
    default: return EIO;
  }
}

}  // namespace

InputFile::~InputFile() {
  if (fd_ >= 0) ::_close(fd_);
}

int InputFile::open(const std::string& path) {
  if (fd_ >= 0) {
    ::_close(fd_);
    fd_ = -1;
  }
  // Shared for everything, so that the writer of a pipe or file is not locked out. A named pipe
  // opens at once; reads then wait in slices (below).
  const std::wstring wide = windows::widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return EISDIR;
  const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return errno_of(::GetLastError());
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return EMFILE;
  }
  fd_ = fd;
  regular_ = ::GetFileType(h) == FILE_TYPE_DISK;
  seekable_ = regular_;
  return 0;
}

std::int64_t InputFile::read(void* buffer, std::size_t size, const std::atomic<bool>* cancel) {
  const HANDLE h = handle_of(fd_);
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  for (;;) {
    if (cancel && cancel->load()) {
      errno = ECANCELED;
      return -1;
    }
    if (!regular_) {
      // A pipe: wait for data (or the writer's end) a tenth of a second at a time.
      DWORD available = 0;
      if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE) return 0;  // the writer has gone: the end of the data
        if (e != ERROR_INVALID_FUNCTION) {  // a character device cannot be peeked: just read
          errno = errno_of(e);
          return -1;
        }
      } else if (available == 0) {
        ::Sleep(100);
        continue;
      }
    }
    DWORD got = 0;
    if (::ReadFile(h, buffer, want, &got, nullptr)) return got;
    const DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
    errno = errno_of(e);
    return -1;
  }
}

std::int64_t InputFile::seek(std::int64_t offset, int whence) {
  if (!seekable_) {
    errno = ESPIPE;
    return -1;
  }
  LARGE_INTEGER distance{}, now{};
  distance.QuadPart = offset;
  const DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
  if (!::SetFilePointerEx(handle_of(fd_), distance, &now, method)) {
    errno = EINVAL;
    return -1;
  }
  return now.QuadPart;
}

std::int64_t InputFile::size() const {
  LARGE_INTEGER size{};
  if (!regular_ || !::GetFileSizeEx(handle_of(fd_), &size)) return -1;
  return size.QuadPart;
}

}  // namespace velmora::platform
