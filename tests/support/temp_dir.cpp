#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

namespace {

// Names this build of the test binary, so that inputs made by an older build are never used.
std::string binary_stamp() {
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return "0";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "-" +
         std::to_string(st.st_size);
}

}  // namespace

std::optional<std::string> shared_inputs(const std::string& name,
                                         const std::function<bool(const std::string& dir)>& make) {
  namespace fs = std::filesystem;
  const fs::path root = VELMORA_TEST_INPUTS_DIR;
  std::error_code ec;
  fs::create_directories(root, ec);
  const fs::path dir = root / (name + "-" + binary_stamp());
  const fs::path done = dir / ".complete";
  const int lock = ::open((root / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    return std::nullopt;
  }
  std::optional<std::string> result;
  if (fs::exists(done, ec)) {
    result = dir.string();
  } else {
    // Inputs of earlier builds, and a half-made folder of a process that was killed, go first.
    for (const auto& e : fs::directory_iterator(root, ec))
      if (e.is_directory() && e.path().filename().string().rfind(name + "-", 0) == 0) fs::remove_all(e.path(), ec);
    fs::create_directories(dir, ec);
    if (make(dir.string())) {
      std::ofstream(done).put('\n');
      result = dir.string();
    } else {
      fs::remove_all(dir, ec);
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return result;
}

}  // namespace velmora::testing
