#include "platform/output_probe.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/windows_text.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// The folder a new entry named by `path` would go in: "." for a bare name; "a/b/" is the
// entry "b" of "a".
std::string parent_of(const std::string& path) {
  fs::path p = fs::u8path(path);
  if (!p.has_filename()) p = p.parent_path();
  const fs::path parent = p.parent_path();
  if (parent.empty()) return ".";
  return windows::narrow(parent.wstring());
}

// Why entries cannot be made in `dir`, or nothing when they can. Windows has no access() that
// knows the ACLs: a file is made there and gone again at once.
std::optional<std::string> folder_fault(const std::string& dir) {
  const std::wstring wide = windows::widen(dir);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::string(std::strerror(ENOENT));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::string(std::strerror(ENOTDIR));
  const std::wstring probe = wide + L"\\.velmora-probe-" + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
  const HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_EXISTS) return std::nullopt;  // someone else's probe: the folder takes files
    return std::string(std::strerror(e == ERROR_ACCESS_DENIED ? EACCES : EIO));
  }
  ::CloseHandle(h);
  return std::nullopt;
}

}  // namespace

// No output is held open between the check and the write here: Windows pipes are not FIFOs in
// the file system, and a device is written in place.
OutputProbe::~OutputProbe() = default;

OutputProbe& OutputProbe::operator=(OutputProbe&& other) noexcept {
  fd_ = other.fd_;
  other.fd_ = -1;
  return *this;
}

bool folder_takes_files(const std::string& dir) { return !folder_fault(dir); }

base::Outcome<OutputProbe> probe_output(const std::string& path, bool folder) {
  const std::string what = folder ? "Failed to create output folder " : "Failed to create output file ";
  auto fail = [&](const std::string& reason) { return base::unexpected(what + path + ": " + reason); };
  std::string target = path;
  if (folder && target.size() > 1 && (target.back() == '/' || target.back() == '\\')) target.pop_back();
  const std::wstring wide = windows::widen(target);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    const bool is_folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    if (folder) {
      if (!is_folder) return fail("it exists and is not a folder");
      if (auto fault = folder_fault(target)) return fail(*fault);
      return OutputProbe{};
    }
    if (is_folder) return fail("it is a folder");
    return OutputProbe{};
  }
  const DWORD e = ::GetLastError();
  if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return fail(windows::error_text(e));
  // A missing entry is created in its folder.
  if (auto fault = folder_fault(parent_of(path))) return fail(*fault);
  return OutputProbe{};
}

}  // namespace velmora::platform
