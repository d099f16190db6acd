#include "platform/file_stream.hpp"

#include <io.h>

#include <algorithm>
#include <cerrno>

#include "platform/windows_text.hpp"

namespace velmora::platform {

std::int64_t seek_stream(std::FILE* stream, std::int64_t offset, int whence) {
  // The C runtime "seeks" a pipe or console without complaint: say what POSIX says instead.
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK) {
    errno = ESPIPE;
    return -1;
  }
  if (::_fseeki64(stream, offset, whence) != 0) return -1;
  return ::_ftelli64(stream);
}

bool truncate_stream(std::FILE* stream, std::uint64_t size) {
  if (std::fflush(stream) != 0) return false;
  // _chsize_s sets errno itself and returns it.
  if (::_chsize_s(::_fileno(stream), static_cast<long long>(size)) != 0) return false;
  return seek_stream(stream, 0, SEEK_END) >= 0;
}

StreamReadBack::StreamReadBack(std::FILE* stream) {
  // A file object of its own, with its own position: a duplicated handle would share the
  // stream's and move it.
  const HANDLE writing = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  const HANDLE reading =
      writing == INVALID_HANDLE_VALUE
          ? INVALID_HANDLE_VALUE
          : ::ReOpenFile(writing, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (reading == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return;
  }
  native_ = reinterpret_cast<std::intptr_t>(reading);
}

StreamReadBack::~StreamReadBack() {
  if (valid()) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

bool StreamReadBack::valid() const { return native_ != -1; }

std::int64_t StreamReadBack::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    const std::uint64_t from = offset + done;
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(native_), static_cast<char*>(buffer) + done, want, &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      errno = EIO;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace velmora::platform
