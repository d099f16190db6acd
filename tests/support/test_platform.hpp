#pragma once
// The real system for update tests, except that the "running executable" is a file in a test
// directory and the move of a new build into its place can be made to fail.
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/platform.hpp"

namespace velmora::testing {

class TestPlatform : public platform::SystemPlatform {
 public:
  explicit TestPlatform(std::filesystem::path exe) : exe_(std::move(exe)) {}
  std::optional<std::filesystem::path> executable_path() const override { return exe_; }
  std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (fail_into_place && to == exe_ && from.filename().string().rfind(".update_new_", 0) == 0)
      return std::make_error_code(std::errc::permission_denied);
    return SystemPlatform::rename_file(from, to);
  }
  bool fail_into_place = false;

 private:
  std::filesystem::path exe_;
};

}  // namespace velmora::testing
