#include "platform/folder_swap.hpp"

#include <system_error>

#include "platform/windows_text.hpp"

namespace velmora::platform {
namespace {

// The folder's identity: volume and file index.
bool identity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  return ok;
}

bool same(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

// Windows has no way to exchange two names in one step: it is always two renames.
void force_two_renames(bool) {}

bool folder_can_be_replaced(const std::string& folder) {
  const std::wstring wide = windows::widen(folder);
  BY_HANDLE_FILE_INFORMATION self{}, parent{}, cwd{};
  if (!identity(wide, self) || !(self.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // A drive's root is its own parent; a mount point or junction cannot be renamed as a folder.
  if (!identity(wide + L"\\..", parent) || same(self, parent)) return false;
  if (self.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
  if (self.dwVolumeSerialNumber != parent.dwVolumeSerialNumber) return false;
  return !(identity(L".", cwd) && same(cwd, self));
}

base::Outcome<std::string> replace_folder(const std::string& replacement, const std::string& target) {
  const std::wstring from = windows::widen(replacement), to = windows::widen(target);
  if (::GetFileAttributesW(to.c_str()) == INVALID_FILE_ATTRIBUTES) return base::unexpected(windows::error_text(::GetLastError()));
  if (::GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES)
    return base::unexpected(windows::error_text(::GetLastError()));
  // Folders carry no mode to copy; their access comes from the parent's inherited ACL.
  const std::string aside = replacement + ".old";
  const std::wstring wide_aside = windows::widen(aside);
  if (!::MoveFileExW(to.c_str(), wide_aside.c_str(), MOVEFILE_WRITE_THROUGH))
    return base::unexpected(windows::error_text(::GetLastError()));
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD second = ::GetLastError();
    ::MoveFileExW(wide_aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
    return base::unexpected(windows::error_text(second));
  }
  return aside;
}

}  // namespace velmora::platform
