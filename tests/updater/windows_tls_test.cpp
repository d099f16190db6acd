// The WinHTTP client against a real TLS server: the Linux openssl s_server, which Wine starts
// like any program (so this test runs under Wine only). The certificates come from a private
// test CA made here; the server sends a Content-Length (WinHTTP loses the tail of a body that
// only the closing connection ends).
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/process.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_platform.hpp"
#include "updater/crypto.hpp"
#include "updater/http_client.hpp"
#include "updater/updater.hpp"

namespace velmora::updater {
namespace {

namespace fs = std::filesystem;

// Starts a shell command line on the Linux side in the Linux folder `dir`: Wine starts Linux
// programs like its own, but cannot tell when they end, so the caller watches what they make.
bool start_unix(const std::string& command, const std::string& dir) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const std::string line = "Z:\\bin\\sh -c \"cd '" + dir + "' && " + command + "\"";
  std::wstring cmd(line.begin(), line.end());
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

bool accepts(std::uint16_t port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::closesocket(s);
  return ok;
}

class WinHttpTlsTest : public ::testing::Test {
 protected:
  static constexpr int kConnections = 6;  // the server ends after this many, or after a minute

  void SetUp() override {
    // A folder both sides see: Wine's Z: drive is the Linux root.
    std::random_device seed;
    unix_dir_ = "/tmp/velmora-wine-tls-" + std::to_string(seed() % 1000000000);
    dir_ = fs::path("Z:" + unix_dir_);
    ASSERT_TRUE(fs::create_directories(dir_));
    std::ofstream(dir_ / "server.ext") << "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n"
                                          "extendedKeyUsage=serverAuth\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // A body bigger than any one read, with its length announced.
    std::mt19937 rng(7);
    body_.resize(300000);
    for (auto& c : body_) c = static_cast<char>(rng());
    std::ofstream(dir_ / "build.bin", std::ios::binary)
        << "HTTP/1.0 200 OK\r\nContent-Length: " << body_.size() << "\r\n\r\n" << body_;
    // The CA, another CA, the server's certificate from the first, then the server: it ends
    // after its connections or a minute, whichever comes first. It picks its own port and names
    // it ("ACCEPT 127.0.0.1:PORT"): a port picked here and handed over could be taken by
    // another program meanwhile, and the checks would talk to that one.
    ASSERT_TRUE(start_unix(
        "{ openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=velmora-test-ca &&"
        " openssl req -x509" + ec + " -keyout other.key -out other.pem -days 2 -subj /CN=velmora-other-ca &&"
        " openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost &&"
        " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile server.ext -out server.pem; } >openssl.log 2>&1 &&"
        " exec timeout 60 openssl s_server -HTTP -naccept " + std::to_string(kConnections) +
            " -accept 127.0.0.1:0 -cert server.pem -key server.key >server.out 2>&1",
        unix_dir_));
    for (int i = 0; i < 400 && port_ == 0; ++i) {
      const std::string out = testing::read_file((dir_ / "server.out").string());
      const auto at = out.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos)
        port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 17)));
      else
        ::Sleep(50);
    }
    ASSERT_NE(port_, 0) << testing::read_file((dir_ / "openssl.log").string())
                        << testing::read_file((dir_ / "server.out").string());
    bool up = false;
    for (int i = 0; i < 400 && !(up = accepts(port_)); ++i) ::Sleep(50);
    ASSERT_TRUE(up) << testing::read_file((dir_ / "server.out").string());
    ++used_;  // the readiness probe took one of the server's connections
  }

  void TearDown() override {
    // Use up the rest of the server's connections so that it ends now.
    while (used_ < kConnections && accepts(port_)) ++used_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string url(const char* host) const {
    return std::string("https://") + host + ":" + std::to_string(port_) + "/build.bin";
  }
  std::string pem(const char* name) const { return (dir_ / name).string(); }

  std::string unix_dir_;
  fs::path dir_;
  std::string body_;
  std::uint16_t port_ = 0;
  int used_ = 0;
};

TEST_F(WinHttpTlsTest, DownloadsTrustingOnlyThePrivateRootAndTheNamedHost) {
  {
    HttpClient client(pem("ca.pem"));
    ++used_;
    const CappedBody got = get_capped(client, url("localhost"), 1 << 20);
    ASSERT_EQ(got.result, CappedBody::Result::Ok) << static_cast<int>(got.result);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), body_);
  }
  {
    // The length is announced before the body: refused before it is read.
    HttpClient client(pem("ca.pem"));
    ++used_;
    EXPECT_EQ(get_capped(client, url("localhost"), 1000).result, CappedBody::Result::AnnouncedTooLarge);
  }
  // The system's roots, another private root, and a name the certificate does not carry.
  struct Case {
    std::optional<std::string> ca;
    const char* host;
  } refused[] = {{std::nullopt, "localhost"}, {pem("other.pem"), "localhost"}, {pem("ca.pem"), "127.0.0.1"}};
  for (const auto& c : refused) {
    HttpClient client(c.ca);
    ++used_;
    const CappedBody got = get_capped(client, url(c.host), 1 << 20);
    EXPECT_EQ(got.result, CappedBody::Result::NoResponse) << c.ca.value_or("system roots") << " " << c.host;
    EXPECT_TRUE(got.bytes.empty());
  }
}

// The whole update as `velmora update` runs it once the offer is read: the download over
// WinHTTP trusting the private root (ca_file), the digest through BCrypt, the Ed25519 check
// through libgcrypt, and the swap with MoveFileExW. The throw-away signing key is made and used
// by openssl on the Linux side.
TEST_F(WinHttpTlsTest, SignedBuildIsSwappedInAndABadSignatureRefused) {
  const std::string digest = sha256_hex({body_.begin(), body_.end()});
  std::ofstream(dir_ / "digest.txt", std::ios::binary) << digest;
  ASSERT_TRUE(start_unix(
      "{ openssl genpkey -algorithm ed25519 -out sign.key &&"
      " openssl pkey -in sign.key -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \\n' >sign.pub.part &&"
      " openssl pkeyutl -sign -inkey sign.key -rawin -in digest.txt | od -An -v -tx1 | tr -d ' \\n' >sign.sig.part &&"
      " mv sign.pub.part sign.pub && mv sign.sig.part sign.sig; } >sign.log 2>&1",
      unix_dir_));
  for (int i = 0; i < 400 && !fs::exists(dir_ / "sign.sig"); ++i) ::Sleep(50);
  const std::string public_hex = testing::read_file((dir_ / "sign.pub").string());
  const std::string signature_hex = testing::read_file((dir_ / "sign.sig").string());
  ASSERT_EQ(public_hex.size(), 64u) << testing::read_file((dir_ / "sign.log").string());
  ASSERT_EQ(signature_hex.size(), 128u);

  // The signature of another digest: the same key, so only the check of the digest's signature
  // can refuse it.
  std::string wrong = signature_hex;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    std::string signature;
    bool swapped;
  } cases[] = {{wrong, false}, {signature_hex, true}};
  for (const auto& c : cases) {
    const fs::path exe = dir_ / ("app-" + std::to_string(c.swapped) + ".exe");
    std::ofstream(exe, std::ios::binary) << "old build";
    testing::TestPlatform os(exe);
    platform::set_current(&os);
    UpdateMetadata m;
    m.version_available = "99.0.0";
    m.download_url = url("localhost");
    m.sha256 = digest;
    m.signature_hex = c.signature;
    auto context = std::make_shared<UpdateContext>();
    context->client = std::make_shared<HttpClient>(pem("ca.pem"));
    context->verification_key_hex = public_hex;
    std::vector<std::string> lines;
    context->print_out = [&](const std::string& l) { lines.push_back(l); };
    context->print_err = [&](const std::string& l) { lines.push_back(l); };
    ++used_;
    const bool ok = testing::run_awaitable(run_update(m, context));
    platform::set_current(nullptr);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(ok, c.swapped) << lines.back();
    if (c.swapped) {
      EXPECT_EQ(testing::read_file(exe.string()), body_);
      EXPECT_EQ(testing::read_file(exe.string() + ".old"), "old build");
    } else {
      EXPECT_EQ(lines.back(),
                "[OTA UPDATER] Background download failed: [OTA SECURITY] Ed25519 signature verification FAILED "
                "\u2014 binary rejected and discarded. Possible supply-chain tampering detected.");
      EXPECT_EQ(testing::read_file(exe.string()), "old build");
      EXPECT_FALSE(fs::exists(exe.string() + ".old"));
    }
  }
}

TEST(WinHttpClient, UnreadableBundleAndRefusedConnectionGiveNoResponse) {
  const std::string dir = testing::make_temp_dir();
  std::ofstream(dir + "/empty.pem") << "no certificates here\n";
  HttpClient client(dir + "/empty.pem");
  EXPECT_EQ(get_capped(client, "https://localhost:9/x", 10).result, CappedBody::Result::NoResponse);
  HttpClient plain;
  EXPECT_EQ(get_capped(plain, "http://127.0.0.1:9/x", 10).result, CappedBody::Result::NoResponse);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::updater
