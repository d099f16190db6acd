#pragma once
// Checking, before long work begins, that an output path can be written at all: its folder
// exists and takes new files, the path is not a folder (or, for a folder output, not a file),
// and a FIFO has a reader. The render would find the same faults, but only after the work is
// done; `record` cannot redo a capture, so it asks first.
#include <optional>
#include <string>

#include "base/outcome.hpp"

namespace velmora::platform {

// Holds a FIFO output open for writing from the check until the output is written, so that
// the reader found at the check does not see the end of its data in between. Nothing for
// other outputs.
class OutputProbe {
 public:
  OutputProbe() = default;
  explicit OutputProbe(int fd) : fd_(fd) {}
  ~OutputProbe();
  OutputProbe(OutputProbe&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OutputProbe& operator=(OutputProbe&& other) noexcept;
  OutputProbe(const OutputProbe&) = delete;
  OutputProbe& operator=(const OutputProbe&) = delete;

 private:
  int fd_ = -1;
};

// `path` names a file to be created or replaced (`folder` false) or a folder of files
// (`folder` true, created when missing). Creates nothing. Errors, naming `path` as given:
// "Failed to create output file PATH: REASON" or "Failed to create output folder PATH:
// REASON", the reasons being those the system gives (No such file or directory, Permission
// denied, Not a directory), "it is a folder", "it exists and is not a folder" and "nothing is
// reading from it".
base::Outcome<OutputProbe> probe_output(const std::string& path, bool folder);

// Whether files can be created in `dir` (an existing, searchable and writable folder).
bool folder_takes_files(const std::string& dir);

}  // namespace velmora::platform
