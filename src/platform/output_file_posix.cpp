#include "platform/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define VELMORA_HAVE_OPENAT2 1
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>
#include <utility>

namespace velmora::platform {
namespace {

constexpr const char* kNulReason = "the path contains a NUL byte";
constexpr const char* kStdoutReason = "the path names this process's own standard output";
constexpr const char* kLinkReason = "the path goes through a symbolic link";
constexpr const char* kOutsideReason = "the path leads outside the directory it must stay in";
constexpr const char* kNotRegularReason = "the path names a FIFO, device or socket, not a regular file";
constexpr const char* kNoReaderReason = "nothing is reading from it";
constexpr int kMaxLinkHops = 40;

std::atomic<bool> g_force_walk{false};

std::string os_text(int err) { return std::generic_category().message(err); }

// Closes the descriptor unless it is released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool same_as_stream(const struct stat& st, int stream) {
  struct stat out {};
  if (::fstat(stream, &out) != 0) return false;
  return st.st_dev == out.st_dev && st.st_ino == out.st_ino;
}

bool same_as_standard_output(const struct stat& st) { return same_as_stream(st, STDOUT_FILENO); }

// The standard stream (output or error) that writes to this file, or -1.
int standard_stream_of(const struct stat& st) {
  if (same_as_stream(st, STDOUT_FILENO)) return STDOUT_FILENO;
  if (same_as_stream(st, STDERR_FILENO)) return STDERR_FILENO;
  return -1;
}

// Writes all of `size` bytes of `from`, read from its start, to `to` at its own position.
int copy_all(int from, int to, std::uint64_t size) {
  char buffer[1 << 16];
  for (off_t at = 0; static_cast<std::uint64_t>(at) < size;) {
    const ssize_t n = ::pread(from, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // shorter than it was a moment ago
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
    at += n;
  }
  return 0;
}

// "a/b/c" gives ("a/b", "c"), "c" gives ("", "c"), "/c" gives ("/", "c").
std::pair<std::string, std::string> split_last(const std::string& path) {
  const auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return {"", path};
  return {pos == 0 ? "/" : path.substr(0, pos), path.substr(pos + 1)};
}

// A name that can be a file inside a directory (not "", "." or "..").
bool is_file_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// Where a dangling link chain ends: the first name in it that does not exist.
std::string follow_dangling_links(std::string target, int& err) {
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) err = errno;
      return target;
    }
    if (!S_ISLNK(st.st_mode)) return target;
    if (hops == kMaxLinkHops) {
      err = ELOOP;
      return target;
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) {
      err = errno;
      return target;
    }
    link.resize(static_cast<std::size_t>(n));
    if (link.front() == '/') {
      target = link;
    } else {
      // Relative to the directory holding the link.
      const auto slash = target.find_last_of('/');
      target = slash == std::string::npos ? link : target.substr(0, slash + 1).append(link);
    }
  }
}

// Opens the directory `dir` (relative) beneath `base_fd`, refusing symbolic links and any
// way out. openat2 does it in one step; older kernels get a walk, one component at a time.
int open_directory_beneath(int base_fd, const std::string& dir, std::string& reason) {
  if (!dir.empty() && dir.front() == '/') {
    reason = kOutsideReason;
    return -1;
  }
#ifdef VELMORA_HAVE_OPENAT2
  if (!g_force_walk) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, base_fd, dir.empty() ? "." : dir.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // ENOSYS: a kernel without openat2; EPERM: a sandbox that filters it.
    if (errno != ENOSYS && errno != EPERM) {
      reason = errno == ELOOP ? kLinkReason : errno == EXDEV ? kOutsideReason : os_text(errno);
      return -1;
    }
  }
#endif
  Fd current(::fcntl(base_fd, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) {
    reason = os_text(errno);
    return -1;
  }
  std::size_t start = 0;
  while (start < dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      reason = kOutsideReason;
      return -1;
    }
    const int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      struct stat st {};
      const bool link = ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      reason = link ? kLinkReason : os_text(err);
      return -1;
    }
    current.reset(next);
  }
  return current.release();
}

std::string temporary_name_for(const std::string& name) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32));
  std::string suffix(6, 'X');
  for (auto& c : suffix) c = kChars[rng() % (sizeof kChars - 1)];
  // Leave room for the decoration within the usual 255-byte name limit.
  std::string temp(".");
  temp.append(name, 0, 200).append(".").append(suffix).append(".tmp");
  return temp;
}

}  // namespace

std::optional<std::string> unusable_path_reason(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::string(kNulReason);
  return std::nullopt;
}

bool is_standard_output(const std::string& path) {
  if (unusable_path_reason(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && same_as_standard_output(st);
}

void force_component_walk(bool on) { g_force_walk = on; }

OutputFile::~OutputFile() { abort(); }

bool OutputFile::fail(const std::string& reason) {
  abort();
  error_ = reason;
  return false;
}

bool OutputFile::fail_errno(int err) { return fail(os_text(err)); }

bool OutputFile::start(int fd, bool readable) {
  stream_ = ::fdopen(fd, readable ? "w+b" : "wb");
  if (!stream_) {
    const int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  return true;
}

bool OutputFile::start_direct(int fd, bool fifo, const OutputOptions& options) {
  // Opened without waiting (a FIFO nobody reads would hold the open for ever), then made
  // blocking again for the writes.
  if (fd < 0) return errno == ENXIO && fifo ? fail(kNoReaderReason) : fail_errno(errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  struct stat opened {};
  const char* refusal = nullptr;
  if (::fstat(fd, &opened) != 0) {
    const int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  if (options.refuse_standard_output && same_as_standard_output(opened)) refusal = kStdoutReason;
  // Only a file that cannot be swapped is written in place; a regular one here means the
  // name changed hands between the look and the open.
  else if (S_ISREG(opened.st_mode)) refusal = "the file changed while it was being opened";
  if (refusal) {
    ::close(fd);
    return fail(refusal);
  }
  return start(fd);
}

bool OutputFile::open(const std::string& path, const OutputOptions& options) {
  abort();
  error_.clear();
  committed_size_ = 0;
  if (auto reason = unusable_path_reason(path)) return fail(*reason);
  if (options.refuse_standard_output && is_standard_output(path)) return fail(kStdoutReason);

  // Find the directory that will hold the file and the file's name in it.
  std::string dir, name;
  if (options.beneath) {
    std::tie(dir, name) = split_last(path);
    if (!is_file_name(name)) return fail_errno(EISDIR);
    Fd base(::open(options.beneath->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0) return fail_errno(errno);
    std::string reason;
    dir_fd_ = open_directory_beneath(base.get(), dir, reason);
    if (dir_fd_ < 0) return fail(reason);
  } else {
    struct stat st {};
    std::string target = path;
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        // A device, FIFO or the like: written in place, it cannot be swapped.
        return start_direct(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), S_ISFIFO(st.st_mode),
                            options);
      }
      // Through any links to the file itself, so that they are kept.
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
      if (!real) return fail_errno(errno);
      target = real.get();
    } else if (errno == ENOENT) {
      int err = 0;
      target = follow_dangling_links(path, err);
      if (err) return fail_errno(err);
    } else {
      return fail_errno(errno);
    }
    std::tie(dir, name) = split_last(target);
    if (!is_file_name(name)) return fail_errno(EISDIR);
    dir_fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return fail_errno(errno);
  }
  name_ = name;

  struct stat existing {};
  const bool exists = ::fstatat(dir_fd_, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return fail_errno(errno);
  if (exists && S_ISLNK(existing.st_mode)) return fail(kLinkReason);
  if (exists && options.refuse_standard_output && same_as_standard_output(existing)) return fail(kStdoutReason);
  if (exists && !S_ISREG(existing.st_mode)) {
    // Confined outputs are files the HUD makes: whatever sits at the name otherwise could
    // hold a render for ever (a FIFO) or take it somewhere else (a device).
    if (options.beneath) return S_ISDIR(existing.st_mode) ? fail_errno(EISDIR) : fail(kNotRegularReason);
    return start_direct(::openat(dir_fd_, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC),
                        S_ISFIFO(existing.st_mode), options);
  }
  // The file this process's own output goes to (say through /dev/stdout): swapping it would
  // lose what it holds and leave the stream writing to a file that is gone, so the output is
  // made aside as usual and then added where the stream stands.
  if (exists && (standard_ = standard_stream_of(existing)) >= 0) {
    append_fd_ = ::fcntl(standard_, F_DUPFD_CLOEXEC, 0);
    if (append_fd_ < 0) return fail_errno(errno);
  }

  // A replacement starts private and then takes the old file's owner and mode; a new file
  // gets the mode any newly created file would (0666 less the umask).
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_name_ = temporary_name_for(name);
    fd = ::openat(dir_fd_, temp_name_.c_str(),
                  (options.readable || append_fd_ >= 0 ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  exists ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) {
      temp_name_.clear();
      return fail_errno(errno);
    }
  }
  if (fd < 0) {
    temp_name_.clear();
    return fail_errno(EEXIST);
  }
  if (exists && append_fd_ < 0) {
    struct stat mine {};
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != existing.st_uid || mine.st_gid != existing.st_gid))
      (void)::fchown(fd, existing.st_uid, existing.st_gid);  // only possible with the privilege
    if (::fchmod(fd, existing.st_mode & 07777) != 0) {
      const int err = errno;
      ::close(fd);
      return fail_errno(err);
    }
  }
  return start(fd, options.readable);
}

bool OutputFile::commit() {
  if (!stream_) return fail("the file is not open");
  const bool temporary = !temp_name_.empty();
  const bool appended = append_fd_ >= 0;
  int err = 0;
  if (std::fflush(stream_) != 0) err = errno;
  const int fd = ::fileno(stream_);
  // On disk before it replaces anything; file systems that cannot sync say EINVAL.
  if (!err && temporary && !appended && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
  struct stat st {};
  if (!err && ::fstat(fd, &st) != 0) err = errno;
  if (!err && appended) {
    std::fflush(standard_ == STDERR_FILENO ? stderr : stdout);  // what the process wrote before comes first
    err = copy_all(fd, append_fd_, static_cast<std::uint64_t>(st.st_size));
  }
  const int closed = std::fclose(stream_);
  stream_ = nullptr;
  if (!err && closed != 0) err = errno;
  if (!err && temporary && !appended && ::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0)
    err = errno;
  if (err) return fail_errno(err);
  if (appended) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  temp_name_.clear();
  committed_size_ = static_cast<std::uint64_t>(st.st_size);
  abort();  // releases the directory
  return true;
}

void OutputFile::abort() {
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temp_name_.empty() && dir_fd_ >= 0) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  temp_name_.clear();
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
  if (append_fd_ >= 0) ::close(append_fd_);
  append_fd_ = -1;
  standard_ = -1;
  name_.clear();
}

}  // namespace velmora::platform
