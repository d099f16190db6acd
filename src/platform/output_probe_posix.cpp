#include "platform/output_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// The folder a new entry named by `path` would go in: "." for a bare name; "a/b/" is the
// entry "b" of "a".
std::string parent_of(const std::string& path) {
  fs::path p(path);
  if (!p.has_filename()) p = p.parent_path();
  const fs::path parent = p.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Why entries cannot be made in `dir`, or nothing when they can.
std::optional<std::string> folder_fault(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::string(std::strerror(ENOTDIR));
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace

OutputProbe::~OutputProbe() {
  if (fd_ >= 0) ::close(fd_);
}

OutputProbe& OutputProbe::operator=(OutputProbe&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool folder_takes_files(const std::string& dir) { return !folder_fault(dir); }

base::Outcome<OutputProbe> probe_output(const std::string& path, bool folder) {
  const std::string what = folder ? "Failed to create output folder " : "Failed to create output file ";
  auto fail = [&](const std::string& reason) { return base::unexpected(what + path + ": " + reason); };

  // stat follows links: what matters is what the writer would reach.
  struct stat st{};
  std::string target = path;
  if (folder && target.size() > 1 && target.back() == '/') target.pop_back();
  if (::stat(target.c_str(), &st) == 0) {
    if (folder) {
      if (!S_ISDIR(st.st_mode)) return fail("it exists and is not a folder");
      if (::access(target.c_str(), W_OK | X_OK) != 0) return fail(std::strerror(errno));
      return OutputProbe{};
    }
    if (S_ISDIR(st.st_mode)) return fail("it is a folder");
    if (S_ISFIFO(st.st_mode)) {
      // Without waiting: with no reader the open fails at once (ENXIO).
      const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return fail(errno == ENXIO ? std::string("nothing is reading from it") : std::strerror(errno));
      return OutputProbe{fd};
    }
    if (!S_ISREG(st.st_mode)) {
      // A device is written in place.
      if (::access(target.c_str(), W_OK) != 0) return fail(std::strerror(errno));
      return OutputProbe{};
    }
  } else if (errno != ENOENT) {
    // ENOTDIR: a file on the way ("lost/file/x.gif" or "lost/file/").
    return fail(std::strerror(errno));
  }
  // A regular file is replaced, and a missing entry created, in its folder.
  if (auto fault = folder_fault(parent_of(path))) return fail(*fault);
  return OutputProbe{};
}

}  // namespace velmora::platform
