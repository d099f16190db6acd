#pragma once
// Still images: the encoding follows the path's extension (png, jpg/jpeg, gif, bmp).
#include <cstdint>
#include <string>

#include "base/image.hpp"
#include "base/outcome.hpp"
#include "platform/output_file.hpp"

namespace velmora::encode {

// Writes the picture and returns the size of the file put in place (0 for a device or FIFO).
// The file replaces the path's old content only once it is complete.
// Error: "Failed to save image {path}: {reason}".
base::Outcome<std::uint64_t> save_image(const base::RgbaFrame& frame, const std::string& path,
                                        const platform::OutputOptions& options = {});

}  // namespace velmora::encode
