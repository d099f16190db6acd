#include "platform/interrupt.hpp"

#include <csignal>

namespace velmora::platform {
namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_signal{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

extern "C" void on_interrupt(int signal_number) {
  // The first signal decides the exit code.
  int none = 0;
  g_signal.compare_exchange_strong(none, signal_number);
  g_requested.store(true);
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // Restart interrupted reads and writes: the render loop polls the flag between frames.
  action.sa_flags = SA_RESTART;
  // A hang-up (terminal closed, SSH dropped) is a request to stop like any other: by default it
  // would end the process on the spot and leave its temporary files behind.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

const std::atomic<bool>& interrupt_requested() { return g_requested; }

int interrupt_exit_code() {
  const int s = g_signal.load();
  return s == 0 ? 0 : 128 + s;
}

const char* interrupt_cause() {
  switch (g_signal.load()) {
    case 0: return "";
    case SIGINT: return "Ctrl-C";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

void clear_interrupt() {
  g_signal.store(0);
  g_requested.store(false);
}

}  // namespace velmora::platform
