#include "platform/platform.hpp"

#include "platform/windows_text.hpp"

namespace velmora::platform {
namespace {
SystemPlatform& system_instance() {
  static SystemPlatform instance;
  return instance;
}
Platform* g_current = nullptr;

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }
}  // namespace

Platform& current() { return g_current ? *g_current : system_instance(); }
void set_current(Platform* replacement) { g_current = replacement; }

bool SystemPlatform::stdout_is_terminal() const { return windows::is_console(::GetStdHandle(STD_OUTPUT_HANDLE)); }

std::optional<std::filesystem::path> SystemPlatform::executable_path() const {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;  // longer than any Windows path
    buffer.resize(buffer.size() * 2);
  }
}

std::uint32_t SystemPlatform::process_id() const { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::optional<std::uint64_t> SystemPlatform::file_size(const std::filesystem::path& path) const {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::error_code SystemPlatform::rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A running executable can be renamed (not deleted or overwritten), which the update's swap
  // relies on.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

std::error_code SystemPlatform::remove_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(path.c_str())) return last_error();
  return {};
}

std::error_code SystemPlatform::copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Windows runs a file by its name, not by mode bits: the only attribute worth carrying over
  // is read-only, and a build that is swapped in must stay replaceable, so nothing is copied.
  // Both files must exist all the same, as on other systems.
  if (::GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES) return last_error();
  if (::GetFileAttributesW(to.c_str()) == INVALID_FILE_ATTRIBUTES) return last_error();
  return {};
}

}  // namespace velmora::platform
