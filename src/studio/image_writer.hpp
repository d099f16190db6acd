#pragma once
// Still images: the encoding follows the path's extension (png, jpg/jpeg, gif, bmp).
#include <cstdint>
#include <string>

#include "capture/frame.hpp"
#include "platform/output_file.hpp"
#include "studio/outcome.hpp"

namespace velmora::studio {

// Writes the picture and returns the size of the file put in place (0 for a device or FIFO).
// The file replaces the path's old content only once it is complete.
// Error: "Failed to save image {path}: {reason}".
Outcome<std::uint64_t> save_image(const capture::RgbaFrame& frame, const std::string& path,
                                  const platform::OutputOptions& options = {});

}  // namespace velmora::studio
