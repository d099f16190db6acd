#include "platform/output_file.hpp"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <random>
#include <utility>
#include <system_error>
#include <vector>

#include "platform/windows_text.hpp"

namespace velmora::platform {
namespace {

constexpr const char* kNulReason = "the path contains a NUL byte";
constexpr const char* kStdoutReason = "the path names this process's own standard output";
constexpr const char* kLinkReason = "the path goes through a symbolic link";
constexpr const char* kOutsideReason = "the path leads outside the directory it must stay in";
constexpr const char* kNotRegularReason = "the path names a FIFO, device or socket, not a regular file";

// The standard streams a finished file may have to be added to (the `standard_` member).
constexpr int kStdout = 1;
constexpr int kStderr = 2;

std::string errno_text(int err) { return std::generic_category().message(err); }
std::string last_error_text() { return windows::error_text(::GetLastError()); }

bool file_not_found(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// Closes the handle unless it is released.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// A handle for looking at a file (or folder, or device) without reading or writing it.
// `no_follow`: the link itself rather than what it leads to.
HANDLE open_for_query(const std::wstring& path, bool no_follow) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                       nullptr);
}

bool same_file(HANDLE a, HANDLE b) {
  if (::GetFileType(a) != FILE_TYPE_DISK || ::GetFileType(b) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

HANDLE standard_handle(int which) { return ::GetStdHandle(which == kStdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE); }

// Which standard stream (kStdout or kStderr) writes to the file, or -1.
int standard_stream_of(HANDLE file) {
  for (const int which : {kStdout, kStderr}) {
    const HANDLE h = standard_handle(which);
    if (h && h != INVALID_HANDLE_VALUE && same_file(file, h)) return which;
  }
  return -1;
}

// The path with every link resolved, as the system reports it ("\\?\C:\dir\file").
std::wstring final_path(HANDLE h) {
  std::wstring out(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.assign(n + 1, L'\0');
  }
  return {};
}

bool equal_ignoring_case(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::wstring parent_of(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::wstring temporary_name_for(const std::wstring& name) {
  static constexpr wchar_t kChars[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}() ^ (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32));
  std::wstring suffix(6, L'X');
  for (auto& c : suffix) c = kChars[rng() % (sizeof kChars / sizeof kChars[0] - 1)];
  std::wstring temp(L".");
  temp.append(name, 0, 200).append(L".").append(suffix).append(L".tmp");
  return temp;
}

// A C stream over a Windows handle; the handle belongs to the stream from here on.
std::FILE* stream_over(HANDLE h, bool readable) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | (readable ? _O_RDWR : _O_WRONLY));
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, readable ? "r+b" : "wb");
  if (!f) ::_close(fd);
  return f;
}

}  // namespace

std::optional<std::string> unusable_path_reason(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::string(kNulReason);
  return std::nullopt;
}

bool is_standard_output(const std::string& path) {
  if (unusable_path_reason(path)) return false;
  Handle h(open_for_query(windows::widen(path), false));
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return h.valid() && out && out != INVALID_HANDLE_VALUE && same_file(h.get(), out);
}

namespace {

// The file's identity (volume and index), when it can be looked at.
std::optional<BY_HANDLE_FILE_INFORMATION> identity_of(const std::wstring& path) {
  Handle h(open_for_query(path, false));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || ::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info))
    return std::nullopt;
  return info;
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The absolute form of a path whose file may not exist yet.
std::wstring full_path(const std::wstring& path) {
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  const DWORD m = ::GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  out.resize(m);
  return out;
}

}  // namespace

base::Outcome<OutputTarget> resolve_output_target(const std::string& path) {
  if (auto reason = unusable_path_reason(path)) return base::unexpected(*reason);
  const std::wstring wide = windows::widen(path);
  {
    Handle existing(open_for_query(wide, false));
    if (existing.valid()) {
      if (::GetFileType(existing.get()) != FILE_TYPE_DISK) return OutputTarget{path, true, false};
      const std::wstring real = final_path(existing.get());
      if (real.empty()) return base::unexpected(last_error_text());
      return OutputTarget{windows::narrow(real), true, false};
    }
    if (!file_not_found(::GetLastError())) return base::unexpected(last_error_text());
  }
  // A new file: the real place of its folder, with its own name.
  const std::wstring absolute = full_path(wide);
  const auto slash = absolute.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return OutputTarget{windows::narrow(absolute), false, false};
  Handle folder(open_for_query(absolute.substr(0, slash + 1), false));
  if (!folder.valid()) return OutputTarget{windows::narrow(absolute), false, false};
  std::wstring real = final_path(folder.get());
  if (real.empty()) return OutputTarget{windows::narrow(absolute), false, false};
  if (real.back() != L'\\') real += L'\\';
  return OutputTarget{windows::narrow(real + absolute.substr(slash + 1)), false, false};
}

Overlap output_overlap(const std::string& output, const std::string& input) {
  if (unusable_path_reason(input) || unusable_path_reason(output)) return Overlap::None;
  const std::wstring in_path = windows::widen(input);
  const auto in = identity_of(in_path);
  if (!in) return Overlap::None;
  const auto resolved = resolve_output_target(output);
  if (!resolved.has_value()) return Overlap::None;
  const std::wstring out = windows::widen(resolved.value().path);
  // Whether `path` or a folder above it is the file `id`.
  auto within = [](std::wstring path, const BY_HANDLE_FILE_INFORMATION& id) {
    for (int depth = 0; depth < 4096 && !path.empty(); ++depth) {
      if (const auto here = identity_of(path); here && same_identity(*here, id)) return true;
      const std::wstring up = parent_of(path);
      if (up == path || up.empty() || up.back() == L':' || up == L"\\\\?") return false;
      path = up;
    }
    return false;
  };
  const auto existing = identity_of(out);
  if (existing && same_identity(*existing, *in)) return Overlap::SameFile;
  const bool input_is_folder = in->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  if (input_is_folder && within(existing ? out : parent_of(out), *in)) return Overlap::InsideInput;
  if (existing && (existing->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    Handle h(open_for_query(in_path, false));
    const std::wstring real = h.valid() ? final_path(h.get()) : std::wstring();
    if (!real.empty() && within(parent_of(real), *existing)) return Overlap::HoldsInput;
  }
  return Overlap::None;
}

// The temporary file always has a name here (Windows has no unnamed files to link in later).
void force_named_temporary(bool) {}

// There is one way to resolve confined paths here (a check of each folder on the way, then
// of the finished file's real place), so there is nothing to force.
void force_component_walk(bool) {}

OutputFile::~OutputFile() { abort(); }

bool OutputFile::fail(const std::string& reason) {
  abort();
  error_ = reason;
  return false;
}

bool OutputFile::fail_errno(int err) { return fail(errno_text(err)); }

bool OutputFile::open(const std::string& path, const OutputOptions& options) {
  abort();
  error_.clear();
  committed_size_ = 0;
  if (auto reason = unusable_path_reason(path)) return fail(*reason);
  if (options.refuse_standard_output && is_standard_output(path)) return fail(kStdoutReason);

  std::wstring target;     // where the finished file goes
  std::wstring confined;   // for a confined path: the real folder it must end up in
  if (options.beneath) {
    // Relative, with no drive, root, stream name (a colon) or way up, and through no reparse
    // point (symbolic link, junction, mount point) in any folder on the way.
    if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find(':') != std::string::npos)
      return fail(kOutsideReason);
    std::vector<std::string> parts = split_components(path);
    const std::string name = parts.back();
    parts.pop_back();
    if (name.empty() || name == "." || name == "..") return fail_errno(EISDIR);
    std::wstring current = windows::widen(options.beneath->string());
    Handle base(open_for_query(current, false));
    if (!base.valid()) return fail(last_error_text());
    confined = final_path(base.get());
    for (const auto& part : parts) {
      if (part.empty() || part == ".") continue;
      if (part == "..") return fail(kOutsideReason);
      current += L"\\" + windows::widen(part);
      confined += L"\\" + windows::widen(part);
      const DWORD attributes = ::GetFileAttributesW(current.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) return fail(last_error_text());
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(kLinkReason);
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail_errno(ENOTDIR);
    }
    target = current + L"\\" + windows::widen(name);
    Handle existing(open_for_query(target, true));
    if (existing.valid()) {
      // Confined outputs are files the HUD makes: a device name (NUL, COM1) or a pipe could
      // take a render somewhere else.
      if (::GetFileType(existing.get()) != FILE_TYPE_DISK) return fail(kNotRegularReason);
      BY_HANDLE_FILE_INFORMATION info{};
      if (!::GetFileInformationByHandle(existing.get(), &info)) return fail(last_error_text());
      if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(kLinkReason);
      if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail_errno(EISDIR);
    } else if (!file_not_found(::GetLastError())) {
      return fail(last_error_text());
    }
  } else {
    const std::wstring wide = windows::widen(path);
    Handle existing(open_for_query(wide, false));
    if (existing.valid()) {
      if (::GetFileType(existing.get()) != FILE_TYPE_DISK) {
        // A device or pipe (NUL, CON, \\.\pipe\...): written in place, it cannot be swapped.
        existing.reset();
        const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return fail(last_error_text());
        stream_ = stream_over(h, false);
        if (!stream_) return fail_errno(errno);
        return true;
      }
      BY_HANDLE_FILE_INFORMATION info{};
      if (!::GetFileInformationByHandle(existing.get(), &info)) return fail(last_error_text());
      if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail_errno(EISDIR);
      // Through any links to the file itself, so that they are kept.
      target = final_path(existing.get());
      if (target.empty()) return fail(last_error_text());
    } else if (file_not_found(::GetLastError())) {
      target = wide;
    } else {
      return fail(last_error_text());
    }
    const auto slash = target.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == L"." || name == L"..") return fail_errno(EISDIR);
  }

  // The file this process's own output goes to: swapping it would lose what it holds, so the
  // output is made aside as usual and then added where the stream stands.
  {
    Handle existing(open_for_query(target, true));
    if (existing.valid()) {
      if (options.refuse_standard_output && standard_stream_of(existing.get()) == kStdout) return fail(kStdoutReason);
      standard_ = standard_stream_of(existing.get());
    }
  }

  const auto slash = target.find_last_of(L"\\/");
  const std::wstring dir = slash == std::wstring::npos ? std::wstring() : target.substr(0, slash + 1);
  const std::wstring name = slash == std::wstring::npos ? target : target.substr(slash + 1);
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring temp;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = dir + temporary_name_for(name);
    h = ::CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return fail(last_error_text());
  }
  if (h == INVALID_HANDLE_VALUE) return fail_errno(EEXIST);
  temp_name_ = windows::narrow(temp);
  name_ = windows::narrow(target);
  // A folder on the way swapped for a link between the checks and the creation would have
  // taken the file elsewhere: where it really is must be where the checks said.
  if (!confined.empty() && !equal_ignoring_case(parent_of(final_path(h)), confined)) {
    ::CloseHandle(h);
    return fail(kLinkReason);
  }
  stream_ = stream_over(h, true);
  if (!stream_) return fail_errno(errno);
  return true;
}

bool OutputFile::commit() {
  if (!stream_) return fail("the file is not open");
  const bool temporary = !temp_name_.empty();
  const bool appended = standard_ >= 0;
  std::string err;
  if (std::fflush(stream_) != 0) err = errno_text(errno);
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream_)));
  LARGE_INTEGER size{};
  if (err.empty() && temporary) {
    // On disk before it replaces anything.
    if (!appended && !::FlushFileBuffers(h)) err = last_error_text();
    else if (!::GetFileSizeEx(h, &size)) err = last_error_text();
  }
  if (err.empty() && appended) {
    std::fflush(standard_ == kStderr ? stderr : stdout);  // what the process wrote before comes first
    const HANDLE to = standard_handle(standard_);
    std::vector<char> buffer(1 << 16);
    std::rewind(stream_);
    for (;;) {
      const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), stream_);
      if (n == 0) break;
      for (std::size_t done = 0; done < n;) {
        DWORD wrote = 0;
        if (!::WriteFile(to, buffer.data() + done, static_cast<DWORD>(n - done), &wrote, nullptr)) {
          err = last_error_text();
          break;
        }
        done += wrote;
      }
      if (!err.empty()) break;
    }
  }
  const int closed = std::fclose(stream_);
  stream_ = nullptr;
  if (err.empty() && closed != 0) err = errno_text(errno);
  const std::wstring temp = windows::widen(temp_name_), target = windows::widen(name_);
  if (err.empty() && temporary && !appended &&
      !::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    err = last_error_text();
  if (!err.empty()) return fail(err);
  if (appended) ::DeleteFileW(temp.c_str());
  temp_name_.clear();
  committed_size_ = static_cast<std::uint64_t>(size.QuadPart);
  abort();
  return true;
}

void OutputFile::abort() {
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temp_name_.empty()) ::DeleteFileW(windows::widen(temp_name_).c_str());
  temp_name_.clear();
  standard_ = -1;
  name_.clear();
}

}  // namespace velmora::platform
