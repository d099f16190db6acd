#pragma once
// Digest, hex and signature primitives for update verification (OpenSSL underneath).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::updater {

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::vector<std::uint8_t>& data);
// Hexadecimal digits of either case, an even number of them; nothing otherwise.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view hex);
std::string encode_hex(const std::vector<std::uint8_t>& data);
// Standard Ed25519 verification; false for a malformed key or signature as well.
bool ed25519_verify(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& signature,
                    std::string_view message);

}  // namespace velmora::updater
