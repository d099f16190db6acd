#pragma once
// Shared by the media tests: synthetic canvases, running the FFmpeg command-line tools, and
// running a piece of a test in a child process under limits the test itself must not carry.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/image.hpp"

namespace velmora::media::testing {

// A PNG chunk: length, type, data, and the CRC over type and data, for hand-made files.
inline std::string png_chunk(const std::string& type, const std::string& data) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : type + data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc ^ 0xffffffffu);
}

struct Square {
  std::uint32_t left, top, side;
  std::uint8_t r, g, b;
};

// Three solid squares: red moving right, green moving down, blue moving diagonally.
inline std::vector<Square> squares_at(std::uint32_t width, std::uint32_t height, std::uint32_t index) {
  const std::uint32_t side = std::min(width, height) / 6;
  const std::uint32_t step = 12;
  return {
      {(index * step) % (width - side), height / 8, side, 230, 40, 40},
      {width / 8, (index * step) % (height - side), side, 40, 220, 60},
      {(width / 2 + index * step) % (width - side), (height / 2 + index * step) % (height - side), side, 50, 80, 235},
  };
}

// A dark, gently graded canvas under the squares of frame `index`, so that both motion and
// colour show up in a decoded copy. Later squares cover earlier ones.
inline base::RgbaFrame moving_squares(std::uint32_t width, std::uint32_t height, std::uint32_t index) {
  base::RgbaFrame frame(width, height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = frame.at(x, y);
      p[0] = static_cast<std::uint8_t>(30 + (x * 40) / width);
      p[1] = static_cast<std::uint8_t>(34 + (y * 40) / height);
      p[2] = 48;
      p[3] = 255;
    }
  for (const Square& q : squares_at(width, height, index))
    for (std::uint32_t y = q.top; y < q.top + q.side && y < height; ++y)
      for (std::uint32_t x = q.left; x < q.left + q.side && x < width; ++x) {
        std::uint8_t* p = frame.at(x, y);
        p[0] = q.r;
        p[1] = q.g;
        p[2] = q.b;
      }
  return frame;
}

// The same canvas under strong per-pixel noise: barely compressible, so a file of such frames
// grows by a large step with every frame.
inline base::RgbaFrame noisy_squares(std::uint32_t width, std::uint32_t height, std::uint32_t index) {
  base::RgbaFrame frame = moving_squares(width, height, index);
  std::uint32_t state = 2463534242u + index;
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
    if (i % 4 == 3) continue;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    frame.pixels[i] = static_cast<std::uint8_t>(state);
  }
  return frame;
}

struct ToolResult {
  int exit_code = -1;  // 128 + signal when a signal ended it; -1 when it had to be killed
  std::string out;
  std::string err;
};

// Runs a program found on PATH with the given arguments, killing it after `timeout`.
inline ToolResult run_tool(const std::vector<std::string>& args,
                           std::chrono::seconds timeout = std::chrono::seconds(120)) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], devnull}) close(fd);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ToolResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true, killed = false;
  char buf[65536];
  while (out_open || err_open) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (const auto& p : fds) {
      if (!p.revents) continue;
      const ssize_t n = read(p.fd, buf, sizeof buf);
      std::string& into = p.fd == out_pipe[0] ? result.out : result.err;
      if (n > 0) into.append(buf, static_cast<std::size_t>(n));
      else (p.fd == out_pipe[0] ? out_open : err_open) = false;
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = killed ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

struct ChildLimits {
  std::optional<std::uint64_t> file_size;  // RLIMIT_FSIZE, with SIGXFSZ ignored (writes fail with EFBIG)
  bool drop_root = false;                  // run as "nobody" when started as root
};

struct ChildResult {
  bool completed = false;  // the body ran to its end
  std::string text;        // what the body returned
};

// Runs `body` in a forked child under the limits and hands back the text it returns. Bounded:
// a child still running after `timeout` is killed.
inline ChildResult run_in_child(const ChildLimits& limits, const std::function<std::string()>& body,
                                std::chrono::seconds timeout = std::chrono::seconds(120)) {
  int text_pipe[2];
  if (pipe(text_pipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(text_pipe[0]);
    if (limits.file_size) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{*limits.file_size, *limits.file_size};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    }
    if (limits.drop_root && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(4);
    const std::string text = body();
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(text_pipe[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(5);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(text_pipe[1]);
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{text_pipe[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(text_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    result.text.append(buf, static_cast<std::size_t>(n));
  }
  close(text_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// The names in a folder, hidden ones included.
inline std::set<std::string> folder_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace velmora::media::testing
