#pragma once
// SHA-256 from the system's cryptography provider, where the program links no crypto library
// of its own for it (Windows: CNG's BCrypt).
#ifdef _WIN32
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::platform {

// The digest of `data`; nothing if the provider fails.
std::optional<std::array<std::uint8_t, 32>> sha256(const std::vector<std::uint8_t>& data);

}  // namespace velmora::platform
#endif
