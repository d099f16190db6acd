#pragma once
// The screen capture back ends this build has, in the order `record` tries them: each is a
// row here, with its platform code under platform/ (X11 now; a Windows one beside it).
#include <vector>

#include "source/screen_source.hpp"

namespace velmora::commands {

// Empty when the build records no screen.
const std::vector<source::RecordBackend>& capture_backends();

}  // namespace velmora::commands
