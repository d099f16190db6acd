#pragma once
// Facts about the console the process writes to.

namespace velmora::platform {

// Whether standard error is attached to an interactive terminal (where redrawn progress
// lines make sense).
bool stderr_is_terminal();

}  // namespace velmora::platform
