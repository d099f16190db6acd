#include "platform/sha256.hpp"

#include "platform/windows_text.hpp"

#include <bcrypt.h>

namespace velmora::platform {

std::optional<std::array<std::uint8_t, 32>> sha256(const std::vector<std::uint8_t>& data) {
  // MinGW's headers lack the ready-made BCRYPT_SHA256_ALG_HANDLE: open the provider, make a
  // hash object, feed it and close both.
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return std::nullopt;
  std::optional<std::array<std::uint8_t, 32>> result;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    bool ok = true;
    // BCryptHashData takes at most 4 GiB a call.
    for (std::size_t at = 0; ok && at < data.size();) {
      const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size() - at, 0x40000000));
      ok = BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(data.data() + at), n, 0));
      at += n;
    }
    std::array<std::uint8_t, 32> digest{};
    if (ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0)))
      result = digest;
    ::BCryptDestroyHash(hash);
  }
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  return result;
}

}  // namespace velmora::platform
