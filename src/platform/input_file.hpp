#pragma once
// Reading an input file whose waits give way to a cancel request. A FIFO (process
// substitution, a pipe from another program) blocks a plain open until a writer comes and a
// plain read until it writes; with a signal handler that restarts system calls, Ctrl-C could
// not end either wait. Here the open never waits, and every read waits in short slices,
// looking at the cancel flag between them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::platform {

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` for reading without waiting for a FIFO's writer. 0, or the errno value.
  int open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }

  // Up to `size` bytes: the count read, 0 at the end of the file, or -1 with errno set
  // (ECANCELED once `cancel` is set, checked at least every tenth of a second while waiting).
  std::int64_t read(void* buffer, std::size_t size, const std::atomic<bool>* cancel);
  // lseek's answer: the new position, or -1 with errno set (ESPIPE for a FIFO).
  std::int64_t seek(std::int64_t offset, int whence);
  // A regular file's size in bytes; -1 for anything else.
  std::int64_t size() const;
  // A regular file (or block device), which can be repositioned.
  bool seekable() const { return seekable_; }

 private:
  int fd_ = -1;
  bool seekable_ = false;
  bool regular_ = false;
};

}  // namespace velmora::platform
