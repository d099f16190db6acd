#include "support/temp_dir.hpp"

#include <filesystem>
#include <system_error>

#include "support/process.hpp"

namespace velmora::testing {

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ignored;  // a test that failed half-way may have left it unreadable; never throw here
  std::filesystem::remove_all(path_, ignored);
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace velmora::testing
