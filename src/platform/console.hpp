#pragma once
// Facts about the console the process writes to.
#include <cstddef>
#include <optional>

namespace velmora::platform {

// Whether standard error is attached to an interactive terminal (where redrawn progress
// lines make sense).
bool stderr_is_terminal();

// The width in columns of the terminal standard error is attached to, asked anew on each call
// (the window may be resized); nothing when it is no terminal or does not say.
std::optional<std::size_t> stderr_terminal_columns();

}  // namespace velmora::platform
