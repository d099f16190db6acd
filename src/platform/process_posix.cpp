#include "platform/process.hpp"

namespace velmora::platform {

void prepare_standard_streams() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool running_executable_can_be_removed() { return true; }

}  // namespace velmora::platform
