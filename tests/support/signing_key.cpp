#include "support/signing_key.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "updater/crypto.hpp"

namespace velmora::testing {

SigningKey::SigningKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key_);
  EVP_PKEY_CTX_free(ctx);
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

std::string SigningKey::public_hex() const {
  std::vector<std::uint8_t> pub(32);
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key_, pub.data(), &len);
  return updater::encode_hex(pub);
}

std::string SigningKey::sign_hex(const std::string& message) const {
  std::vector<std::uint8_t> sig(64);
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
  EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return updater::encode_hex(sig);
}

}  // namespace velmora::testing
