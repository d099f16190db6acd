#pragma once
// The one-shot demo and capture commands.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "capture/recorder.hpp"
#include "studio/outcome.hpp"

namespace velmora::commands {

asio::awaitable<studio::Status> run_demo_command(std::string theme_text, std::string output,
                                                 std::shared_ptr<capture::RecorderState> recorder);

studio::Status run_capture_command(const std::string& theme_text, const std::string& output);

}  // namespace velmora::commands
