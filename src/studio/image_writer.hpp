#pragma once
// Still images: the encoding follows the path's extension (png, jpg/jpeg, gif, bmp).
#include <cstdint>
#include <string>

#include "capture/frame.hpp"
#include "studio/outcome.hpp"

namespace velmora::studio {

// Writes the picture and returns the size of the file on disk (0 if it cannot be read).
// Error: "Failed to save image {path}: {reason}".
Outcome<std::uint64_t> save_image(const capture::RgbaFrame& frame, const std::string& path);

}  // namespace velmora::studio
