#pragma once
// Still images: the encoding follows the path's extension (png, jpg/jpeg, gif, bmp).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/image.hpp"
#include "base/outcome.hpp"
#include "platform/output_file.hpp"

namespace velmora::encode {

// The extensions save_image knows (in any case), as its error messages list them.
inline constexpr std::array<std::string_view, 5> kImageExtensions{"png", "jpg", "jpeg", "gif", "bmp"};

// Writes the picture and returns the size of the file put in place (0 for a device or FIFO).
// The file replaces the path's old content only once it is complete.
// Error: "Failed to save image {path}: {reason}".
base::Outcome<std::uint64_t> save_image(const base::RgbaFrame& frame, const std::string& path,
                                        const platform::OutputOptions& options = {});

}  // namespace velmora::encode
