// An update over real HTTPS: a local openssl s_server with a throw-away CA.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/platform.hpp"
#include "support/process.hpp"
#include "support/run_awaitable.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"
#include "support/test_platform.hpp"
#include "updater/crypto.hpp"
#include "updater/updater.hpp"

namespace velmora::updater {
namespace {

namespace fs = std::filesystem;

class TlsUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_;
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 1 -subj '/CN=velmora test CA' && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
        "-subj '/CN=127.0.0.1' && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 "
        "-extfile ext.cnf";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << "openssl could not make the CA";
    fs::create_directory(fs::path(dir_) / "www");
    std::ofstream(fs::path(dir_) / "www" / "build.bin") << build_;
    start_server();
  }
  void TearDown() override {
    if (server_pid_ > 0) {
      kill(server_pid_, SIGKILL);
      waitpid(server_pid_, nullptr, 0);
    }
    platform::set_current(nullptr);
  }
  void start_server() {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    server_pid_ = fork();
    if (server_pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      if (chdir((dir_ + "/www").c_str()) != 0) _exit(126);
      execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "../srv.pem", "-key", "../srv.key",
             "-WWW", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string seen;
    std::smatch m;
    for (int i = 0; i < 100 && !std::regex_search(seen, m, std::regex("ACCEPT [^\\n]*:(\\d+)")); ++i) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
      }
    }
    close(out[0]);
    ASSERT_TRUE(std::regex_search(seen, m, std::regex("ACCEPT [^\\n]*:(\\d+)"))) << seen;
    port_ = std::stoi(m[1]);
  }
  bool update_with(std::shared_ptr<HttpClient> client, std::vector<std::string>& lines) {
    const fs::path exe = fs::path(dir_) / "app";
    std::ofstream(exe) << "old";
    testing::TestPlatform os(exe);
    platform::set_current(&os);
    const testing::SigningKey key;
    UpdateMetadata m;
    m.version_available = "2.0.0";
    m.download_url = "https://127.0.0.1:" + std::to_string(port_) + "/build.bin";
    m.sha256 = sha256_hex({build_.begin(), build_.end()});
    m.signature_hex = key.sign_hex(m.sha256);

    auto context = std::make_shared<UpdateContext>();
    context->client = std::move(client);
    context->verification_key_hex = key.public_hex();
    context->print_out = [&](const std::string& l) { lines.push_back(l); };
    context->print_err = [&](const std::string& l) { lines.push_back(l); };
    const bool ok = testing::run_awaitable(run_update(m, context));
    platform::set_current(nullptr);
    return ok;
  }

  testing::TempDir temp_;
  const std::string dir_ = temp_.path();
  const std::string build_ = "build served over TLS";
  pid_t server_pid_ = -1;
  int port_ = 0;
};

TEST_F(TlsUpdate, DownloadsOverVerifiedHttps) {
  std::vector<std::string> lines;
  ASSERT_TRUE(update_with(std::make_shared<HttpClient>(dir_ + "/ca.pem"), lines)) << lines.back();
  EXPECT_EQ(testing::read_file(dir_ + "/app"), build_);
  EXPECT_EQ(testing::read_file(dir_ + "/app.old"), "old");
}

TEST_F(TlsUpdate, UntrustedCertificateIsRefused) {
  std::vector<std::string> lines;
  EXPECT_FALSE(update_with(std::make_shared<HttpClient>(), lines));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[OTA UPDATER] Background download failed: Failed to send update download request");
  EXPECT_EQ(testing::read_file(dir_ + "/app"), "old");
}

}  // namespace
}  // namespace velmora::updater
