#include "updater/version.hpp"

#include <gtest/gtest.h>

#include "updater/crypto.hpp"

namespace velmora::updater {
namespace {

TEST(IsNewerVersion, Table) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  } cases[] = {
      {"1.0.0", "1.0.0", false},   {"v1.0.0", "1.0.0", false},   {"vv1.0.1", "1.0.0", true},
      {"1.0.0.0", "1.0.0", false}, {"1.0", "1.0.0", false},      {"1.2.0", "1.2", false},
      {"1.0.1", "1.0.0", true},    {"1.10", "1.9", true},        {"1.9", "1.10", false},
      {"2.0-beta", "1.9", true},   {"2.0-beta", "2.0", false},   {"V2.0", "1.0.0", false},
      {"+2.0", "1.0.0", true},     {"1.+1", "1.0", true},        {"1.-1", "1.0", false},
      {"18446744073709551616.1", "1.0", false},                  {"18446744073709551615", "1.0", true},
      {" \t2.0\u00a0", "1.0.0", true},                           {"", "1.0.0", false},
      {"   ", "0", false},         {"1. 2", "1.0", false},       {"1..2", "1.1", true},
      {"2", "10", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
}

TEST(DownloadTransportRule, Table) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://updates.example.org/velmora", true},
      {"HTTPS://updates.example.org/velmora", false},
      {"http://updates.example.org/velmora", false},
      {"http://localhost:8080/x", true},
      {"http://localhost/x", true},
      {"http://localhost", true},
      {"http://127.0.0.1/path", true},
      {"http://127.0.0.1:9/path?q#f", true},
      {"http://localhost.evil.com/x", false},
      {"http://127.0.0.1.evil.com/x", false},
      {"http://user@localhost@evil.com/x", false},
      {"http://localhost@evil.com/x", false},
      {"http://localhost:80@evil.com/x", false},
      {"http://localhost:abc/x", false},
      {"http://127.0.0.2/x", false},
      {"ftp://localhost/x", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_download_url(c.url), c.allowed) << c.url;
}

std::vector<std::uint8_t> hex(const char* s) { return *decode_hex(s); }

TEST(Ed25519, Rfc8032TestVectors) {
  struct Vector {
    const char* public_key;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    const auto msg_bytes = hex(v.message);
    const std::string message(msg_bytes.begin(), msg_bytes.end());
    EXPECT_TRUE(ed25519_verify(hex(v.public_key), hex(v.signature), message)) << v.signature;
    auto tampered = hex(v.signature);
    tampered[5] ^= 1;
    EXPECT_FALSE(ed25519_verify(hex(v.public_key), tampered, message));
    EXPECT_FALSE(ed25519_verify(hex(v.public_key), hex(v.signature), message + "x"));
  }
  EXPECT_FALSE(ed25519_verify(std::vector<std::uint8_t>(31), std::vector<std::uint8_t>(64), ""));
}

TEST(Hex, DecodeAndDigest) {
  EXPECT_EQ(*decode_hex("00ffAb"), (std::vector<std::uint8_t>{0, 255, 0xab}));
  EXPECT_FALSE(decode_hex("abc").has_value());
  EXPECT_FALSE(decode_hex("zz").has_value());
  EXPECT_EQ(sha256_hex({'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velmora::updater
