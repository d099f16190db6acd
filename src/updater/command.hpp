#pragma once
#include <string>

#include <asio/awaitable.hpp>

#include "runtime/runtime.hpp"
#include "studio/command_result.hpp"

namespace velmora::updater {

// `velmora update --offer SOURCE`: reads the offer (a file or an https URL) and runs the update.
// Every failure is already reported: the updater prints its own lines.
asio::awaitable<studio::CommandResult> run_update_command(runtime::Runtime& runtime, std::string source);

}  // namespace velmora::updater
