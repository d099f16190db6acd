#include "platform/process.hpp"

#if !defined(_WIN32)
#include <csignal>
#endif

namespace velmora::platform {

void ignore_broken_pipe_signal() {
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace velmora::platform
