#pragma once
// Reading the small text files a user hands in (clicks, keys, a cursor track) with a bound.
#include <cstddef>
#include <string>

#include "base/outcome.hpp"

namespace velmora::base {

struct SmallFile {
  std::string text;       // at most limit + 1 bytes
  bool too_long = false;  // the file holds more than `limit` bytes
};

// Reads up to one byte past `limit`, so that a device or a pipe that never ends (or a video
// given by mistake) costs no more than that; FIFOs stay welcome (`<(...)`). The error is the
// reason alone: "Is a directory", the system's reason it cannot be opened, or "read error".
Outcome<SmallFile> read_small_file(const std::string& path, std::size_t limit);

}  // namespace velmora::base
