#pragma once
// The one-shot demo and capture commands.
#include <string>

#include <asio/awaitable.hpp>

#include "studio/outcome.hpp"
#include "studio/session.hpp"

namespace velmora::commands {

asio::awaitable<studio::Status> run_demo_command(std::string theme_text, std::string output,
                                                 studio::Session& session);

asio::awaitable<studio::Status> run_capture_command(std::string theme_text, std::string output,
                                                    studio::Session& session);

}  // namespace velmora::commands
