#include "platform/console.hpp"

#include "platform/windows_text.hpp"

namespace velmora::platform {

bool stderr_is_terminal() { return windows::is_console(::GetStdHandle(STD_ERROR_HANDLE)); }

}  // namespace velmora::platform
