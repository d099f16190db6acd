#pragma once
#include <asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace velmora::app {

// Parses the command line, creates the recorder, runs one sub-command; yields the exit code.
asio::awaitable<int> async_main(runtime::Runtime& runtime, int argc, char** argv);

// Entry used by main(): builds the runtime and blocks on async_main.
int run(int argc, char** argv);

}  // namespace velmora::app
