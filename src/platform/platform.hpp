#pragma once
// Everything that depends on the operating system sits behind this interface, so that a
// port only replaces one implementation and tests can substitute their own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace velmora::platform {

class Platform {
 public:
  virtual ~Platform() = default;

  // Whether standard output is attached to an interactive terminal.
  virtual bool stdout_is_terminal() const = 0;
  // Full path of the running executable, if the system can tell.
  virtual std::optional<std::filesystem::path> executable_path() const = 0;
  virtual std::uint32_t process_id() const = 0;
  // Size of a file as the file system reports it.
  virtual std::optional<std::uint64_t> file_size(const std::filesystem::path& path) const = 0;
  // Moves a file, replacing an existing target.
  virtual std::error_code rename_file(const std::filesystem::path& from,
                                      const std::filesystem::path& to) = 0;
  virtual std::error_code remove_file(const std::filesystem::path& path) = 0;
  // Gives `to` the access mode of `from` (so a swapped-in executable stays runnable).
  virtual std::error_code copy_permissions(const std::filesystem::path& from,
                                           const std::filesystem::path& to) = 0;
};

// The process-wide instance; the real system unless a test installed another.
Platform& current();
// Installs a replacement (nullptr restores the real system). Not thread-safe: tests only.
void set_current(Platform* replacement);

// The implementation for the machine we run on.
class SystemPlatform : public Platform {
 public:
  bool stdout_is_terminal() const override;
  std::optional<std::filesystem::path> executable_path() const override;
  std::uint32_t process_id() const override;
  std::optional<std::uint64_t> file_size(const std::filesystem::path& path) const override;
  std::error_code rename_file(const std::filesystem::path& from,
                              const std::filesystem::path& to) override;
  std::error_code remove_file(const std::filesystem::path& path) override;
  std::error_code copy_permissions(const std::filesystem::path& from,
                                   const std::filesystem::path& to) override;
};

}  // namespace velmora::platform
