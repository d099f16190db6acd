#include "platform/console.hpp"

#include <unistd.h>

namespace velmora::platform {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace velmora::platform
