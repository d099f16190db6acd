#pragma once
// A throw-away Ed25519 key, standing in for the publisher's in update tests.
#include <openssl/types.h>

#include <string>

namespace velmora::testing {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The raw 32-byte public key, in hex as the updater takes it.
  std::string public_hex() const;
  // The 64-byte signature of `message`, in hex.
  std::string sign_hex(const std::string& message) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace velmora::testing
