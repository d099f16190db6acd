#include "platform/file_stream.hpp"

#include <io.h>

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

}  // namespace velmora::platform
