// Only where the X11 capture is built (see VELMORA_HAVE_X11 in the top-level CMakeLists.txt).
#ifdef VELMORA_HAVE_X11
#include "platform/xvfb_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace velmora::testing {

namespace {

using namespace std::chrono_literals;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Spawns `argv` with standard output and error thrown away; the pid, or -1.
int spawn_quiet(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) env_strings.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Ends a child: SIGTERM, then SIGKILL if it has not gone within two seconds.
void end_child(int pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The pid in an X server's lock file, if it can be read.
std::optional<int> lock_owner(int number) {
  std::ifstream in("/tmp/.X" + std::to_string(number) + "-lock");
  int pid = 0;
  if (in >> pid) return pid;
  return std::nullopt;
}

// Opens (creating if needed) a claim file that every user can lock: another user's earlier run
// may have left it, and flock needs only a descriptor open for reading. The file is made
// world-readable and -writable whatever the umask, so the next user can open it too.
int open_claim(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  // Also mends a file an earlier run left behind under its umask (0644), when it is ours.
  if (fd >= 0) (void)::fchmod(fd, 0666);
  return fd;
}

}  // namespace

bool XvfbServer::available() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/Xvfb").c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

XvfbServer::XvfbServer(const std::string& screen, const std::vector<std::string>& extra) {
  for (int number = 90; number < 190; ++number) {
    // Tests run side by side. Two servers started on one number do not simply leave the first
    // running: the one that loses removes the winner's lock file on its way out, and a third
    // then takes over the socket. So each number is first claimed with a lock of our own,
    // which the system drops when this process ends, however it ends.
    const std::string claim_path = "/tmp/.velmora-xvfb-" + std::to_string(number) + ".lock";
    const int claim = open_claim(claim_path);
    if (claim < 0) continue;
    if (::flock(claim, LOCK_EX | LOCK_NB) != 0 || exists("/tmp/.X" + std::to_string(number) + "-lock") ||
        exists("/tmp/.X11-unix/X" + std::to_string(number))) {
      ::close(claim);
      continue;
    }
    claim_fd_ = claim;
    const std::string name = ":" + std::to_string(number);
    // -noreset: by default the server starts over whenever its last client leaves, and refuses
    // connections while it does, which a test opening one connection after another would meet.
    std::vector<std::string> argv = {"Xvfb", name, "-nolisten", "tcp", "-noreset", "-screen", "0", screen};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const int pid = spawn_quiet(argv);
    if (pid < 0) {
      failure_ = "cannot start Xvfb";
      return;
    }
    // Another test may have taken the same number a moment before: that server owns the lock
    // and ours ends at once, so we go on with the next number.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (lock_owner(number) == pid) {
        xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
        const bool up = xcb_connection_has_error(c) == 0;
        xcb_disconnect(c);
        if (up) {
          pid_ = pid;
          display_ = name;
          return;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    ::close(claim_fd_);
    claim_fd_ = -1;
    if (!exited) {
      end_child(pid);
      failure_ = "Xvfb " + name + " did not accept connections within 10 s";
      return;
    }
  }
  failure_ = "no free X display number between :90 and :189";
}

XvfbServer::~XvfbServer() {
  stop();
  if (claim_fd_ >= 0) ::close(claim_fd_);
}

void XvfbServer::stop() {
  if (pid_ > 0) end_child(pid_);
  pid_ = -1;
}

bool xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const int pid = spawn_quiet(argv, {"DISPLAY=" + display});
  if (pid < 0) return false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(1ms);
  }
  end_child(pid);
  return false;
}

ScreenPainter::ScreenPainter(const std::string& display) {
  c_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c_) == 0) screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
}

ScreenPainter::~ScreenPainter() { xcb_disconnect(c_); }

bool ScreenPainter::connected() const { return screen_ != nullptr && xcb_connection_has_error(c_) == 0; }

void ScreenPainter::sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

void ScreenPainter::fill_root(std::uint32_t rgb) {
  xcb_change_window_attributes(c_, screen_->root, XCB_CW_BACK_PIXEL, &rgb);
  xcb_clear_area(c_, 0, screen_->root, 0, 0, 0, 0);
  sync();
}

xcb_window_t ScreenPainter::map_window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                                       std::uint32_t rgb) {
  const xcb_window_t window = xcb_generate_id(c_);
  const std::uint32_t values[] = {rgb, 1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, screen_->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                    values);
  xcb_map_window(c_, window);
  sync();
  return window;
}

xcb_window_t ScreenPainter::map_image(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                                      const std::vector<std::uint32_t>& pixels) {
  const xcb_window_t window = map_window(x, y, w, h, 0);
  const xcb_gcontext_t gc = xcb_generate_id(c_);
  xcb_create_gc(c_, gc, window, 0, nullptr);
  // 32 bits per pixel, least significant byte first, as Xvfb keeps a 24-bit screen on x86.
  std::vector<std::uint8_t> data(pixels.size() * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    data[4 * i + 0] = pixels[i] & 0xff;
    data[4 * i + 1] = (pixels[i] >> 8) & 0xff;
    data[4 * i + 2] = (pixels[i] >> 16) & 0xff;
  }
  // In bands, each well under the core request size limit.
  const std::uint16_t band = static_cast<std::uint16_t>(std::max(1, 32768 / w));
  for (std::uint16_t top = 0; top < h; top += band) {
    const std::uint16_t rows = std::min<std::uint16_t>(band, h - top);
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, w, rows, 0, top, 0, screen_->root_depth,
                  static_cast<std::uint32_t>(w) * rows * 4, data.data() + static_cast<std::size_t>(top) * w * 4);
  }
  xcb_free_gc(c_, gc);
  sync();
  return window;
}

void ScreenPainter::set_block_cursor(std::uint16_t hot_x, std::uint16_t hot_y, std::uint32_t rgb) {
  const xcb_pixmap_t source = xcb_generate_id(c_), mask = xcb_generate_id(c_);
  xcb_create_pixmap(c_, 1, source, screen_->root, 16, 16);
  xcb_create_pixmap(c_, 1, mask, screen_->root, 16, 16);
  const xcb_gcontext_t gc = xcb_generate_id(c_);
  std::uint32_t one = 1, zero = 0;
  xcb_create_gc(c_, gc, source, XCB_GC_FOREGROUND, &one);
  const xcb_rectangle_t all{0, 0, 16, 16};
  xcb_poly_fill_rectangle(c_, source, gc, 1, &all);
  xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, &zero);
  xcb_poly_fill_rectangle(c_, mask, gc, 1, &all);
  xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, &one);
  const xcb_rectangle_t block{static_cast<std::int16_t>(hot_x - 1), static_cast<std::int16_t>(hot_y - 1), 3, 3};
  xcb_poly_fill_rectangle(c_, mask, gc, 1, &block);
  const xcb_cursor_t cursor = xcb_generate_id(c_);
  auto channel = [](std::uint32_t v) { return static_cast<std::uint16_t>(v * 257); };
  xcb_create_cursor(c_, cursor, source, mask, channel((rgb >> 16) & 0xff), channel((rgb >> 8) & 0xff),
                    channel(rgb & 0xff), 0, 0, 0, hot_x, hot_y);
  xcb_change_window_attributes(c_, screen_->root, XCB_CW_CURSOR, &cursor);
  xcb_free_gc(c_, gc);
  xcb_free_pixmap(c_, source);
  xcb_free_pixmap(c_, mask);
  sync();
}

std::optional<int> ScreenPainter::wait_for_button_press(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      const int type = event->response_type & 0x7f;
      const int button = reinterpret_cast<xcb_button_press_event_t*>(event)->detail;
      std::free(event);
      if (type == XCB_BUTTON_PRESS) return button;
    }
    pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&fd, 1, 10);
  }
  return std::nullopt;
}

}  // namespace velmora::testing

#endif  // VELMORA_HAVE_X11
