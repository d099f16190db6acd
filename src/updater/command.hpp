#pragma once
#include <string>

#include <asio/awaitable.hpp>

#include "runtime/runtime.hpp"
#include "studio/outcome.hpp"

namespace velmora::updater {

// `velmora update --offer SOURCE`: reads the offer (a file or an https URL) and runs the update.
// A failure carries an empty message: the updater has already printed its own line.
asio::awaitable<studio::Status> run_update_command(runtime::Runtime& runtime, std::string source);

}  // namespace velmora::updater
