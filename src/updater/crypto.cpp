#include "updater/crypto.hpp"

#if defined(_WIN32)
// No OpenSSL for MinGW: SHA-256 from the system, Ed25519 from libgcrypt (shipped as a DLL).
#include <gcrypt.h>

#include "platform/sha256.hpp"
#else
#include <openssl/evp.h>
#endif

#include <memory>

namespace velmora::updater {

std::string encode_hex(const std::vector<std::uint8_t>& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

#if defined(_WIN32)
std::string sha256_hex(const std::vector<std::uint8_t>& data) {
  const auto digest = platform::sha256(data);
  // A provider that fails gives a text no real digest equals, so the comparison fails.
  if (!digest) return "(no digest: the system's SHA-256 provider failed)";
  return encode_hex(std::vector<std::uint8_t>(digest->begin(), digest->end()));
}
#else
std::string sha256_hex(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> digest(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  digest.resize(len);
  return encode_hex(digest);
}
#endif

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

#if defined(_WIN32)
namespace {

// libgcrypt wants its version check before any other call; once per process.
bool gcrypt_ready() {
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

// An S-expression that frees itself.
struct Sexp {
  gcry_sexp_t p = nullptr;
  ~Sexp() { gcry_sexp_release(p); }
};

}  // namespace

bool ed25519_verify(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& signature,
                    std::string_view message) {
  if (public_key.size() != 32 || signature.size() != 64 || !gcrypt_ready()) return false;
  Sexp key, sig, data;
  if (gcry_sexp_build(&key.p, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(public_key.size()), public_key.data()) != 0)
    return false;
  if (gcry_sexp_build(&sig.p, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0)
    return false;
  // Pure Ed25519: the message itself, hashed inside with SHA-512 as RFC 8032 says.
  if (gcry_sexp_build(&data.p, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return false;
  return gcry_pk_verify(sig.p, data.p, key.p) == 0;
}
#else
bool ed25519_verify(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& signature,
                    std::string_view message) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}
#endif

}  // namespace velmora::updater
