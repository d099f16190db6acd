#include "platform/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define VELMORA_HAVE_OPENAT2 1
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::platform {
namespace {

constexpr const char* kNulReason = "the path contains a NUL byte";
constexpr const char* kStdoutReason = "the path names this process's own standard output";
constexpr const char* kLinkReason = "the path goes through a symbolic link";
constexpr const char* kOutsideReason = "the path leads outside the directory it must stay in";
constexpr const char* kNotRegularReason = "the path names a FIFO, device or socket, not a regular file";
constexpr const char* kNoReaderReason = "nothing is reading from it";
constexpr int kMaxLinkHops = 40;
constexpr long kProcFsMagic = 0x9fa0;

std::atomic<bool> g_force_walk{false};
std::atomic<bool> g_force_named{false};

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

// A sticky folder that everyone may write to (/tmp): anyone can plant a link there, so a link
// in it is followed only when it belongs to this user or to the folder's owner. The kernel
// applies the same rule (protected_symlinks) to the links it follows, but an output's links are
// followed here, name by name, where it never sees them.
bool link_may_be_followed(const struct stat& folder, const struct stat& link) {
  const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

bool on_proc_file_system(const std::string& dir) {
  struct statfs fs {};
  return ::statfs(dir.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kProcFsMagic;
}

std::string parent_of(const std::string& absolute) {
  const auto pos = absolute.find_last_of('/');
  return pos == 0 || pos == std::string::npos ? "/" : absolute.substr(0, pos);
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

base::Outcome<OutputTarget> resolve_output_target(const std::string& path) {
  if (auto reason = unusable_path_reason(path)) return base::unexpected(*reason);
  if (path.empty()) return base::unexpected(os_text(ENOENT));
  std::string resolved = "/";
  if (path.front() != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return base::unexpected(os_text(errno));
    resolved = cwd.get();
  }
  struct stat folder {};
  if (::lstat(resolved.c_str(), &folder) != 0) return base::unexpected(os_text(errno));

  // The names still to walk, the next one last; each knows whether a link's text gave it.
  struct Name {
    std::string text;
    bool from_link;
  };
  std::vector<Name> pending;
  auto push_names = [&pending](const std::string& text, bool from_link) {
    std::vector<Name> names;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) names.push_back({text.substr(start, end - start), from_link});
      start = end + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
  };
  auto only_dots_left = [&pending] {
    return std::all_of(pending.begin(), pending.end(), [](const Name& n) { return n.text == "."; });
  };
  push_names(path, false);

  for (int hops = 0; !pending.empty();) {
    const Name name = pending.back();
    pending.pop_back();
    if (name.text == ".") continue;
    if (name.text == "..") {
      resolved = parent_of(resolved);
      if (::lstat(resolved.c_str(), &folder) != 0) return base::unexpected(os_text(errno));
      continue;
    }
    const std::string candidate = joined(resolved, name.text);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT || !only_dots_left()) return base::unexpected(os_text(err));
      // Creating the file where a link points would let whoever made the link choose where
      // this process writes.
      if (name.from_link)
        return base::unexpected("the path is a symbolic link to " + candidate +
                                ", which does not exist; no file is created through a link");
      return OutputTarget{candidate, false, false};
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = candidate;
      folder = st;
      continue;
    }
    // /proc's links (/dev/stdout leads to /proc/self/fd/1) name open files, not paths: the
    // kernel resolves the rest.
    if (on_proc_file_system(resolved)) {
      std::string rest = candidate;
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) rest = joined(rest, it->text);
      struct stat there {};
      return OutputTarget{rest, ::stat(rest.c_str(), &there) == 0, true};
    }
    if (++hops > kMaxLinkHops) return base::unexpected(os_text(ELOOP));
    if (!link_may_be_followed(folder, st))
      return base::unexpected("the path goes through the symbolic link " + candidate +
                              ", which another user owns in the shared folder " + resolved +
                              "; such links are not followed");
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlink(candidate.c_str(), text.data(), text.size());
    if (n < 0) return base::unexpected(os_text(errno));
    text.resize(static_cast<std::size_t>(n));
    const bool last = only_dots_left();
    if (!text.empty() && text.front() == '/') {
      resolved.assign(1, '/');
      if (::lstat(resolved.c_str(), &folder) != 0) return base::unexpected(os_text(errno));
    }
    push_names(text, last);
  }
  return OutputTarget{resolved, true, false};
}

namespace {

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

Overlap output_overlap(const std::string& output, const std::string& input) {
  struct stat in {};
  if (unusable_path_reason(input) || ::stat(input.c_str(), &in) != 0) return Overlap::None;
  const auto resolved = resolve_output_target(output);
  if (!resolved.has_value()) return Overlap::None;
  const std::string& out = resolved.value().path;
  auto same = [](const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; };
  // Whether `path` or a folder above it is the file `st`.
  auto within = [&](std::string path, const struct stat& st) {
    for (;;) {
      struct stat here {};
      if (::stat(path.c_str(), &here) == 0 && same(here, st)) return true;
      if (path == "/" || path.empty()) return false;
      path = parent_of(path);
    }
  };
  struct stat existing {};
  const bool exists = ::stat(out.c_str(), &existing) == 0;
  if (exists && same(existing, in)) return Overlap::SameFile;
  if (S_ISDIR(in.st_mode) && within(exists ? out : parent_of(out), in)) return Overlap::InsideInput;
  if (exists && S_ISDIR(existing.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(input.c_str(), nullptr), &std::free);
    if (real && within(parent_of(real.get()), existing)) return Overlap::HoldsInput;
  }
  return Overlap::None;
}

void force_component_walk(bool on) { g_force_walk = on; }

void force_named_temporary(bool on) { g_force_named = on; }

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
    if (!is_file_name(split_last(path).second)) {
      // "out.gif/": no file can be made there; say why as the system would.
      struct stat st {};
      return fail_errno(::stat(path.c_str(), &st) != 0 && errno == ENOTDIR ? ENOTDIR : EISDIR);
    }
    auto resolved = resolve_output_target(path);
    if (!resolved.has_value()) return fail(resolved.error());
    std::string target = resolved.value().path;
    if (resolved.value().kernel) {
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0) return fail_errno(errno);
      if (!S_ISREG(st.st_mode))
        return start_direct(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), S_ISFIFO(st.st_mode),
                            options);
      // The open file a /proc link names, by its path, so that the links to it are kept.
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(target.c_str(), nullptr), &std::free);
      if (!real) return fail_errno(errno);
      target = real.get();
    } else if (resolved.value().exists) {
      struct stat st {};
      if (::lstat(target.c_str(), &st) != 0) return fail_errno(errno);
      // A device, FIFO or the like: written in place, it cannot be swapped.
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return start_direct(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC),
                            S_ISFIFO(st.st_mode), options);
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
  existed_ = exists;
  const int access = options.readable || append_fd_ >= 0 ? O_RDWR : O_WRONLY;
  const mode_t mode = exists ? 0600 : 0666;
  int fd = -1;
#ifdef O_TMPFILE
  if (!g_force_named) {
    fd = ::openat(dir_fd_, ".", O_TMPFILE | access | O_CLOEXEC, mode);
    // File systems without unnamed files say EOPNOTSUPP; kernels that predate them, EISDIR
    // or EINVAL. Any other answer (no permission, a full disk) would be the named file's too.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS)
      return fail_errno(errno);
    // It is linked into place through /proc; without /proc it could never be.
    struct stat proc {};
    if (fd >= 0 && ::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &proc) != 0) {
      ::close(fd);
      fd = -1;
    }
    unnamed_ = fd >= 0;
  }
#endif
  for (int attempt = 0; attempt < 100 && fd < 0 && !unnamed_; ++attempt) {
    temp_name_ = temporary_name_for(name);
    fd = ::openat(dir_fd_, temp_name_.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
      if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        // Only possible with the privilege; without it the file is the writer's, as any new file is.
      }
    if (::fchmod(fd, existing.st_mode & 07777) != 0) {
      const int err = errno;
      ::close(fd);
      return fail_errno(err);
    }
  }
  return start(fd, options.readable);
}

// Gives the unnamed file `fd` the name `name` in `dir_fd`, failing with EEXIST when the name
// is taken. Linking by descriptor alone needs a privilege; /proc's name for it does not.
static int link_unnamed(int fd, int dir_fd, const std::string& name) {
  if (::linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

bool OutputFile::commit() {
  if (!stream_) return fail("the file is not open");
  const bool temporary = !temp_name_.empty() || unnamed_;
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
  // An unnamed file lives only as long as a descriptor to it: one is kept for the link.
  Fd keep(unnamed_ && !appended && !err ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
  if (unnamed_ && !appended && !err && keep.get() < 0) err = errno;
  const int closed = std::fclose(stream_);
  stream_ = nullptr;
  if (!err && closed != 0) err = errno;
  if (!err && unnamed_ && !appended) {
    // A new name is taken in one step; an existing file is replaced by a rename, from a
    // hidden name that exists only for that moment.
    err = existed_ ? EEXIST : link_unnamed(keep.get(), dir_fd_, name_);
    for (int attempt = 0; err == EEXIST && attempt < 100; ++attempt) {
      temp_name_ = temporary_name_for(name_);
      err = link_unnamed(keep.get(), dir_fd_, temp_name_);
      if (err) temp_name_.clear();
    }
    if (!err && !temp_name_.empty() && ::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0)
      err = errno;
  } else if (!err && temporary && !appended &&
             ::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
    err = errno;
  }
  if (err) return fail_errno(err);
  if (appended && !temp_name_.empty()) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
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
  unnamed_ = false;
  existed_ = false;
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
  if (append_fd_ >= 0) ::close(append_fd_);
  append_fd_ = -1;
  standard_ = -1;
  name_.clear();
}

}  // namespace velmora::platform
