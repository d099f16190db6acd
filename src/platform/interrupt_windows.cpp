#include "platform/interrupt.hpp"

#include "platform/windows_text.hpp"

namespace velmora::platform {
namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_code{0};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  int code = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: code = 130; break;  // as a shell reports SIGINT
    case CTRL_CLOSE_EVENT: code = 129; break;  // the console going away, like SIGHUP
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: code = 143; break;  // a termination request, like SIGTERM
    default: return FALSE;
  }
  // The first event decides the exit code.
  int none = 0;
  g_code.compare_exchange_strong(none, code);
  g_requested.store(true);
  // For a closing console the process ends as soon as this returns: give the work polling the
  // flag the time the system allows to take back its temporary files.
  if (code != 130) ::Sleep(4000);
  return TRUE;
}

}  // namespace

void install_interrupt_handlers() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

const std::atomic<bool>& interrupt_requested() { return g_requested; }

int interrupt_exit_code() { return g_code.load(); }

const char* interrupt_cause() {
  switch (g_code.load()) {
    case 0: return "";
    case 130: return "Ctrl-C";
    case 129: return "the console closing";
    default: return "the session ending";
  }
}

void clear_interrupt() {
  g_code.store(0);
  g_requested.store(false);
}

}  // namespace velmora::platform
