#pragma once
// Writing an output file so that a failure never costs the previous one: a regular file is
// written to a fresh temporary file in the same directory and put in place of the target only
// once it is complete. Where the kernel allows, that file has no name until then (O_TMPFILE),
// so that even a process killed outright leaves nothing behind; elsewhere it is a hidden
// ".NAME.XXXXXX.tmp". Devices and FIFOs (e.g. /dev/stdout) are written directly, since they
// cannot be replaced; a FIFO that nothing reads fails at once instead of waiting for a reader.
// A symbolic link to a regular file is kept; the file it leads to is replaced, except the one
// this process's standard output or error writes to: that one keeps what it holds and the
// finished output is added where the stream stands. No file is created through a link that
// leads nowhere, and in a sticky folder that everyone may write to (/tmp) a link is followed
// only when it belongs to this user or the folder's owner (see resolve_output_target).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/outcome.hpp"

namespace velmora::platform {

struct OutputOptions {
  // When set, the path must be relative and is resolved beneath this directory without
  // following any symbolic link, in the directories on the way or as the last component, and
  // it must name a regular file or nothing (no FIFO, device or socket).
  std::optional<std::filesystem::path> beneath;
  // Refuses a path that names the file this process's standard output is writing to.
  bool refuse_standard_output = false;
  // The stream can also be read back and repositioned (a muxer that rewrites its own header
  // reads what it wrote). Devices and FIFOs written in place stay write-only.
  bool readable = false;
};

// Why a path cannot be used as given, whatever the file system holds (a NUL byte would
// silently cut the name short); nothing when it can.
std::optional<std::string> unusable_path_reason(const std::string& path);

// Whether `path` names the same file (same device and inode) as standard output.
bool is_standard_output(const std::string& path);

// Where an output path leads. Outputs follow their symbolic links here, one name at a time, so
// the kernel's own protection against planted links never applies to them; the same rule is
// kept instead: a link that sits in a sticky folder everyone may write to is followed only when
// it belongs to this user or to the folder's owner. A path whose last link leads to nothing is
// refused (whoever made the link would choose where the file is created).
struct OutputTarget {
  std::string path;      // absolute and free of links, unless `kernel` is set
  bool exists = false;
  bool kernel = false;   // reached a link of /proc (/dev/stdout): the rest is the kernel's to follow
};
base::Outcome<OutputTarget> resolve_output_target(const std::string& path);

// How writing the output `output` would destroy the input `input` it is made from.
enum class Overlap {
  None,
  SameFile,      // the same file or folder, after links (hard links too: same device and inode)
  InsideInput,   // a file or folder inside the input folder
  HoldsInput,    // an existing folder (which a frames output replaces whole) that holds the input
};
// None as well when either cannot be looked at: opening them then says why.
Overlap output_overlap(const std::string& output, const std::string& input);

class OutputFile {
 public:
  OutputFile() = default;
  // Abandons an uncommitted file: the temporary file is removed, the target untouched.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Prepares the file for writing; false with error() naming the reason on failure, in which
  // case nothing has been created or changed.
  bool open(const std::string& path, const OutputOptions& options = {});
  // The buffered stream to write to; valid between a successful open and commit or abort.
  std::FILE* stream() const { return stream_; }
  // Flushes and closes the stream and puts the file in place. On failure nothing replaces
  // the target and error() tells why.
  bool commit();
  // Gives up: closes the stream and removes the temporary file.
  void abort();
  // The size of the file that commit put in place (0 for a device or FIFO; for a standard
  // stream's file, the bytes added to it).
  std::uint64_t committed_size() const { return committed_size_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& reason);
  bool fail_errno(int err);
  bool start(int fd, bool readable = false);
  bool start_direct(int fd, bool fifo, const OutputOptions& options);
  std::FILE* stream_ = nullptr;
  int dir_fd_ = -1;          // directory of the target, for the temporary name and the rename
  std::string name_;         // target name within that directory
  std::string temp_name_;    // the named temporary file; empty for an unnamed one or the target itself
  bool unnamed_ = false;     // the stream writes an O_TMPFILE, linked into place by commit
  bool existed_ = false;     // the target existed when opened
  int append_fd_ = -1;       // the standard stream the finished file is added to, or -1
  int standard_ = -1;        // which one: STDOUT_FILENO or STDERR_FILENO
  std::uint64_t committed_size_ = 0;
  std::string error_;
};

// Test hook: resolve `beneath` paths component by component even where openat2 exists, so
// the fallback can be exercised on any kernel. Not thread-safe: tests only.
void force_component_walk(bool on);

// Test hook: write through a named temporary file even where unnamed ones can be made, so the
// fallback can be exercised on any kernel. Not thread-safe: tests only.
void force_named_temporary(bool on);

}  // namespace velmora::platform
