#include "platform/console.hpp"

#include "platform/windows_text.hpp"

namespace velmora::platform {

bool stderr_is_terminal() { return windows::is_console(::GetStdHandle(STD_ERROR_HANDLE)); }

std::optional<std::size_t> stderr_terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return std::nullopt;
  // The visible window, not the (wider) scroll-back buffer.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<std::size_t>(columns);
}

}  // namespace velmora::platform
