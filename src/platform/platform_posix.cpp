#include "platform/platform.hpp"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {
namespace {
SystemPlatform& system_instance() {
  static SystemPlatform instance;
  return instance;
}
Platform* g_current = nullptr;
}  // namespace

Platform& current() { return g_current ? *g_current : system_instance(); }
void set_current(Platform* replacement) { g_current = replacement; }

bool SystemPlatform::stdout_is_terminal() const { return ::isatty(STDOUT_FILENO) == 1; }

std::optional<std::filesystem::path> SystemPlatform::executable_path() const {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::uint32_t SystemPlatform::process_id() const {
  return static_cast<std::uint32_t>(::getpid());
}

std::optional<std::uint64_t> SystemPlatform::file_size(const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::error_code SystemPlatform::rename_file(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code SystemPlatform::remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code SystemPlatform::copy_permissions(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace velmora::platform
