#pragma once
// Runs the built velmora binary for end-to-end tests.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdin_data;
  std::map<std::string, std::string> env;  // set (or, with an empty optional, cleared) on top of ours
  std::vector<std::string> unset_env = {"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"};
  std::string working_dir;
  std::chrono::seconds timeout{60};
  // Largest file the child may write (RLIMIT_FSIZE), with SIGXFSZ ignored so that a write
  // beyond it fails with EFBIG as on a full disk.
  std::optional<std::uint64_t> file_size_limit;
  // Standard output goes to this file (created or truncated) instead of being captured.
  std::string stdout_path;
};

// Runs the binary to completion with the given arguments.
ProcessResult run_velmora(const std::vector<std::string>& args, const RunOptions& options = {});

// A long-running child (the HUD): started, read from, killed on destruction. It starts with
// the default handling of SIGPIPE, as a shell would give it. Its standard input is empty,
// or with `piped_input` a pipe that the test writes to.
class ChildProcess {
 public:
  // With `stderr_path`, standard error goes to that file (created or truncated).
  ChildProcess(const std::vector<std::string>& args, const std::string& working_dir,
               bool piped_input = false, const std::string& stderr_path = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Reads one line of standard output (without the line feed); nothing on timeout or EOF.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  bool running();
  int pid() const { return pid_; }
  // Writes all of the data to the child's standard input (piped_input only); false on failure.
  bool write_input(const std::string& data);
  void close_input();
  // Stops reading: the child's further writes to standard output fail.
  void close_output();
  // The exit code (128 + the signal number if a signal ended it), once the child has ended.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

// A program on the X display `display` (xterm, xmessage, ...), with this process's environment
// otherwise and its output thrown away; ended with SIGTERM when the test is done with it.
class XClient {
 public:
  XClient(const std::string& display, std::vector<std::string> argv);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

std::string velmora_binary();
// A fresh, empty directory under the system's temporary directory.
std::string make_temp_dir();
std::string read_file(const std::string& path);

}  // namespace velmora::testing
