// The file helpers of support/process.hpp for the Windows test binary, which runs no child
// processes (the end-to-end checks drive velmora.exe from Linux: scripts/test-windows).
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/process.hpp"

namespace velmora::testing {

std::string make_temp_dir() {
  std::random_device seed;
  std::mt19937_64 rng(seed() ^ ::GetCurrentProcessId());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-test-" + std::to_string(rng() % 1000000000));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir.string();
  }
  throw std::runtime_error("cannot create a temporary directory");
}

std::string read_file(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velmora::testing
