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

// A long-running child (the HUD): started, read from, killed on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& args, const std::string& working_dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Reads one line of standard output (without the line feed); nothing on timeout or EOF.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  bool running();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

std::string velmora_binary();
// A fresh, empty directory under the system's temporary directory.
std::string make_temp_dir();
std::string read_file(const std::string& path);

}  // namespace velmora::testing
