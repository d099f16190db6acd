#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "platform/platform.hpp"
#include "support/process.hpp"
#include "support/run_awaitable.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"
#include "support/test_platform.hpp"
#include "updater/crypto.hpp"
#include "updater/test_http_server.hpp"

namespace velmora::updater {
namespace {

namespace fs = std::filesystem;
using testing::run_awaitable;
using testing::SigningKey;
using testing::TestHttpServer;
using testing::TestPlatform;
using testing::TestRoute;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = fs::path(dir_) / "velmora";
    std::ofstream(exe_) << "old build";
    fs::permissions(exe_, fs::perms(0755));
    platform_ = std::make_unique<TestPlatform>(exe_);
    platform::set_current(platform_.get());
    context_ = std::make_shared<UpdateContext>();
    context_->verification_key_hex = key_.public_hex();
    context_->print_out = [this](const std::string& l) { out_.push_back(l); };
    context_->print_err = [this](const std::string& l) { err_.push_back(l); };
  }
  void TearDown() override { platform::set_current(nullptr); }

  // Serves `body` at /build and returns a signed offer for it.
  UpdateMetadata offer(const std::string& body, TestRoute route = {}) {
    route.body = std::make_shared<std::string>(body);
    server_.route("/build", route);
    UpdateMetadata m;
    m.version_available = "1.1.0";
    m.download_url = server_.url("/build");
    m.sha256 = sha256_hex(bytes_of(body));
    m.signature_hex = key_.sign_hex(m.sha256);
    return m;
  }
  bool run(UpdateMetadata m) {
    out_.clear();
    err_.clear();
    return run_awaitable(run_update(std::move(m), context_));
  }
  // `run` for a server that may stall: a client that waits for ever is reported, and the
  // server is then released so that the transfer (and the test) can end.
  bool run_bounded(UpdateMetadata m, TestHttpServer& server) {
    auto f = std::async(std::launch::async, [&] { return run(std::move(m)); });
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the update was still waiting after 20 s";
      server.release();
    }
    return f.get();
  }
  std::string failure() const { return err_.empty() ? "" : err_.back(); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir temp_;
  const std::string dir_ = temp_.path();
  fs::path exe_;
  std::unique_ptr<TestPlatform> platform_;
  std::shared_ptr<UpdateContext> context_;
  std::vector<std::string> out_, err_;
  SigningKey key_;
  TestHttpServer server_;
};

const std::string kFailed = "[OTA UPDATER] Background download failed: ";

TEST_F(UpdaterTest, SignedBuildIsSwappedInWithRollbackCopy) {
  const std::string build = "new build v1.1.0";
  ASSERT_TRUE(run(offer(build)));
  EXPECT_TRUE(err_.empty()) << failure();
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[0], "[OTA UPDATER] Securely downloading update binary v1.1.0 from " + server_.url("/build"));
  EXPECT_EQ(out_[1], "[OTA UPDATER] SHA-256 integrity verified successfully for v1.1.0 (16 bytes)");
  EXPECT_EQ(out_[2], "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " + exe_.string());
  EXPECT_EQ(files(), (std::vector<std::string>{"velmora", "velmora.old"}));
  EXPECT_EQ(testing::read_file(exe_.string()), build);
  EXPECT_EQ(testing::read_file(exe_.string() + ".old"), "old build");
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));

  // A second update replaces the earlier rollback copy.
  auto second = offer("newer build");
  second.version_available = "1.2.0";
  ASSERT_TRUE(run(second)) << failure();
  EXPECT_EQ(testing::read_file(exe_.string()), "newer build");
  EXPECT_EQ(testing::read_file(exe_.string() + ".old"), build);
  EXPECT_EQ(files().size(), 2u);
  EXPECT_EQ(context_->attempted_versions(), (std::set<std::string>{"1.1.0", "1.2.0"}));
}

TEST_F(UpdaterTest, RefusalsBeforeDownload) {
  auto same = offer("x");
  same.version_available = "v1.0.0";
  EXPECT_FALSE(run(same));
  EXPECT_EQ(failure(), kFailed + "Available version 'v1.0.0' is not newer than current '1.0.0'");
  auto plain = offer("x");
  plain.download_url = "http://updates.example.org/build";
  EXPECT_FALSE(run(plain));
  EXPECT_EQ(failure(), kFailed + "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: "
                                 "http://updates.example.org/build");
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(server_.requests(), 0u);
  EXPECT_EQ(context_->attempted_versions().size(), 2u);
  EXPECT_EQ(testing::read_file(exe_.string()), "old build");
}

TEST_F(UpdaterTest, TransportFailures) {
  auto m = offer("x");
  m.download_url = server_.url("/missing");
  EXPECT_FALSE(run(m));
  EXPECT_EQ(failure(), kFailed + "Update server returned HTTP error: 404 Not Found");
  ASSERT_EQ(out_.size(), 1u);  // the downloading line came first
  TestRoute early;
  early.status = 425;
  early.reason = "Too Early";
  EXPECT_FALSE(run(offer("x", early)));
  EXPECT_EQ(failure(), kFailed + "Update server returned HTTP error: 425 Too Early");

  TestRoute broken;
  broken.announced = 1000;
  broken.send_only = 10;
  EXPECT_FALSE(run(offer(std::string(1000, 'b'), broken)));
  EXPECT_EQ(failure(), kFailed + "Error reading response chunk");

  auto nowhere = offer("x");
  nowhere.download_url = "http://127.0.0.1:1/build";
  EXPECT_FALSE(run(nowhere));
  EXPECT_EQ(failure(), kFailed + "Failed to send update download request");
}

TEST_F(UpdaterTest, StalledServersAreAbandoned) {
  HttpLimits quick;
  quick.connect_timeout = std::chrono::seconds(1);
  quick.low_speed_time = std::chrono::seconds(1);
  context_->client = std::make_shared<HttpClient>(std::nullopt, quick);
  const std::string build(4096, 's');

  TestRoute before_head;
  before_head.pause = TestRoute::Pause::BeforeHead;
  EXPECT_FALSE(run_bounded(offer(build, before_head), server_));
  EXPECT_EQ(failure(), kFailed + "Failed to send update download request");

  TestRoute mid_body;
  mid_body.pause = TestRoute::Pause::InBody;
  mid_body.pause_after = 100;
  EXPECT_FALSE(run_bounded(offer(build, mid_body), server_));
  EXPECT_EQ(failure(), kFailed + "Error reading response chunk");
  EXPECT_EQ(server_.wait_abandoned(2), 2u);  // the client hung up, not the server

  // TLS to a port whose listener accepts and never says a word.
  TestHttpServer silent;
  silent.go_silent();
  auto tls = offer(build);
  tls.download_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/build";
  EXPECT_FALSE(run_bounded(tls, silent));
  EXPECT_EQ(failure(), kFailed + "Failed to send update download request");
  EXPECT_EQ(silent.wait_abandoned(1), 1u);
  EXPECT_EQ(files(), (std::vector<std::string>{"velmora"}));
}

TEST_F(UpdaterTest, OfferTextsCannotForgeLines) {
  const std::string forged = "\n[OTA UPDATER] Atomic binary swap successful. Updated binary in place: /x\x1b[8m\u0085";
  const std::string shown = "\\n[OTA UPDATER] Atomic binary swap successful. Updated binary in place: /x\\u{1b}[8m\\u{85}";
  auto every_line_is_one_line = [&] {
    for (const auto* lines : {&out_, &err_})
      for (const auto& l : *lines) EXPECT_EQ(l.find_first_of("\n\r\x1b"), std::string::npos) << l;
  };

  auto version = offer("forged version");
  version.version_available = "2.0" + forged;  // still reads as 2.0
  ASSERT_TRUE(run(version)) << failure();
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[0], "[OTA UPDATER] Securely downloading update binary v2.0" + shown + " from " + server_.url("/build"));
  EXPECT_EQ(out_[1], "[OTA UPDATER] SHA-256 integrity verified successfully for v2.0" + shown + " (14 bytes)");
  every_line_is_one_line();

  auto digest = offer("forged digest");
  digest.version_available = "3.0";
  const std::string good = digest.sha256;
  digest.sha256 += forged;
  EXPECT_FALSE(run(digest));
  EXPECT_EQ(failure(), kFailed + "Cryptographic integrity mismatch! Expected SHA-256: " + good + shown +
                           ", Computed: " + good);
  every_line_is_one_line();

  auto url = offer("forged url");
  url.version_available = "3.0";
  url.download_url = "ftp://example.org/b" + forged;
  EXPECT_FALSE(run(url));
  EXPECT_EQ(failure(), kFailed + "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: "
                                 "ftp://example.org/b" + shown);
  auto old = offer("forged old version");
  old.version_available = "0.1" + forged;
  EXPECT_FALSE(run(old));
  EXPECT_EQ(failure(), kFailed + "Available version '0.1" + shown + "' is not newer than current '1.0.0'");
  every_line_is_one_line();
}

TEST_F(UpdaterTest, OneUpdateOfAnExecutableAtATime) {
  // The first update holds its download open until released.
  std::vector<std::string> first_lines;
  auto first_context = std::make_shared<UpdateContext>();
  first_context->verification_key_hex = key_.public_hex();
  first_context->print_out = first_context->print_err = [&](const std::string& l) { first_lines.push_back(l); };
  TestRoute held;
  held.pause = TestRoute::Pause::InBody;
  held.pause_after = 3;
  auto first_offer = offer("first build", held);
  auto first = std::async(std::launch::async, [&] { return run_awaitable(run_update(first_offer, first_context)); });
  // Released on every way out, so that the first update can end before it is waited for.
  struct Release {
    TestHttpServer& server;
    ~Release() { server.release(); }
  } release_on_exit{server_};
  for (int i = 0; i < 200 && server_.paused() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(server_.paused(), 1u);

  auto second = offer("second build");
  second.version_available = "1.2.0";
  EXPECT_FALSE(run(second));
  EXPECT_EQ(failure(), kFailed + "Another update of " + exe_.string() + " is already running");
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(server_.requests(), 1u);  // nothing downloaded for the second
  EXPECT_EQ(files(), (std::vector<std::string>{"velmora", "velmora.update.lock"}));

  server_.release();
  EXPECT_TRUE(first.get()) << first_lines.back();
  EXPECT_EQ(testing::read_file(exe_.string()), "first build");
  EXPECT_EQ(files(), (std::vector<std::string>{"velmora", "velmora.old"}));

  // Once the first is done, the next one runs.
  ASSERT_TRUE(run(second)) << failure();
  EXPECT_EQ(testing::read_file(exe_.string()), "second build");
  EXPECT_EQ(files(), (std::vector<std::string>{"velmora", "velmora.old"}));
}

TEST_F(UpdaterTest, LockFileThatCannotBeCreatedStopsTheUpdate) {
  fs::create_directory(fs::path(dir_) / "velmora.update.lock");
  EXPECT_FALSE(run(offer("x")));
  EXPECT_EQ(failure(), kFailed + "Cannot lock " + dir_ + "/velmora.update.lock for the update: " +
                           std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_EQ(testing::read_file(exe_.string()), "old build");
}

TEST_F(UpdaterTest, EmptyBuildIsNeverSwappedIn) {
  EXPECT_FALSE(run(offer("")));
  EXPECT_EQ(failure(), "[OTA UPDATER] Failed to apply binary swap: Binary swap aborted: the new build is empty");
  EXPECT_EQ(files(), (std::vector<std::string>{"velmora"}));
  EXPECT_EQ(testing::read_file(exe_.string()), "old build");
}

TEST_F(UpdaterTest, SizeCap) {
  // Announced over the cap: refused before any of the body is read.
  TestRoute huge;
  huge.announced = kDownloadCap + 1;
  huge.send_only = 0;
  EXPECT_FALSE(run(offer("", huge)));
  EXPECT_EQ(failure(), kFailed + "Update payload exceeds maximum allowed limit (150 MB)");

  const std::string one_more(kDownloadCap + 1, 'z');
  for (auto framing : {TestRoute::Framing::Close, TestRoute::Framing::Chunked}) {
    TestRoute r;
    r.framing = framing;
    if (framing == TestRoute::Framing::Chunked) r.announced = 10;  // a smaller (ignored) length
    EXPECT_FALSE(run(offer(one_more, r)));
    EXPECT_EQ(failure(), kFailed + "Update binary download exceeded 150 MB safety threshold. Download aborted.");
  }

  // Exactly the cap is still accepted.
  ASSERT_TRUE(run(offer(std::string(kDownloadCap, 'c')))) << failure();
  EXPECT_EQ(out_[1], "[OTA UPDATER] SHA-256 integrity verified successfully for v1.1.0 (157286400 bytes)");
  EXPECT_EQ(fs::file_size(exe_), kDownloadCap);
}

TEST_F(UpdaterTest, DigestChecks) {
  const std::string build = "digest build";
  const std::string digest = sha256_hex(bytes_of(build));

  auto wrong = offer(build);
  wrong.sha256 = std::string(64, '0');
  EXPECT_FALSE(run(wrong));
  EXPECT_EQ(failure(), kFailed + "Cryptographic integrity mismatch! Expected SHA-256: " + wrong.sha256 +
                           ", Computed: " + digest);

  auto upper = offer(build);
  std::transform(upper.sha256.begin(), upper.sha256.end(), upper.sha256.begin(), ::toupper);
  upper.signature_hex = key_.sign_hex(upper.sha256);
  EXPECT_TRUE(run(upper)) << failure();

  // Surrounding blanks pass the download check but not the swap stage's.
  auto padded = offer(build);
  padded.version_available = "1.3.0";
  padded.sha256 = digest + " ";
  padded.signature_hex = key_.sign_hex(padded.sha256);
  EXPECT_FALSE(run(padded));
  EXPECT_EQ(failure(), "[OTA UPDATER] Failed to apply binary swap: Binary swap aborted: SHA-256 digest mismatch. "
                       "Expected: " + digest + " , Got: " + digest);
  EXPECT_EQ(out_.size(), 2u);
}

TEST_F(UpdaterTest, SignatureChecks) {
  const std::string build = "signed build";
  auto unsigned_offer = offer(build);
  unsigned_offer.signature_hex.reset();
  EXPECT_FALSE(run(unsigned_offer));
  EXPECT_EQ(failure(), kFailed + "[OTA SECURITY] CRITICAL: Update v1.1.0 rejected \u2014 Ed25519 signature absent. "
                                 "All OTA binaries MUST carry a server-signed Ed25519 signature. Unsigned binary discarded.");
  const std::string rejected = kFailed + "[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected "
                                         "and discarded. Possible supply-chain tampering detected.";
  const std::string good = offer(build).signature_hex.value();
  const std::string other_key_signature = SigningKey().sign_hex(sha256_hex(bytes_of(build)));
  std::string upper_good = good;
  std::transform(upper_good.begin(), upper_good.end(), upper_good.begin(), ::toupper);
  for (const std::string& sig : {good.substr(0, 126), good + "00", std::string(128, 'g'), other_key_signature}) {
    auto m = offer(build);
    m.signature_hex = sig;
    EXPECT_FALSE(run(m)) << sig;
    EXPECT_EQ(failure(), rejected);
  }
  auto bad_key = offer(build);
  context_->verification_key_hex = "zz";
  EXPECT_FALSE(run(bad_key));
  EXPECT_EQ(failure(), rejected);
  context_->verification_key_hex = key_.public_hex();
  auto upper_sig = offer(build);
  upper_sig.signature_hex = upper_good;
  EXPECT_TRUE(run(upper_sig)) << failure();
  EXPECT_EQ(testing::read_file(exe_.string()), build);
}

TEST_F(UpdaterTest, FailedMoveIntoPlaceRollsBack) {
  platform_->fail_into_place = true;
  EXPECT_FALSE(run(offer("never lands")));
  EXPECT_EQ(failure(), "[OTA UPDATER] Failed to apply binary swap: Failed to swap new binary into place, rolled back: " +
                           std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(files(), (std::vector<std::string>{"velmora"}));
  EXPECT_EQ(testing::read_file(exe_.string()), "old build");
}

TEST_F(UpdaterTest, StagingWriteFailureLeavesNothing) {
  // The staging name leads to a device that accepts the open and fails every write.
  const fs::path staging = fs::path(dir_) / (".update_new_" + std::to_string(platform_->process_id()) + ".tmp");
  fs::create_symlink("/dev/full", staging);
  const std::string build(1 << 20, 'q');
  const auto status = apply_update(bytes_of(build), sha256_hex(bytes_of(build)), *context_);
  EXPECT_EQ(status.error(), "Failed to write new binary to staging path");
  EXPECT_EQ(files(), (std::vector<std::string>{"velmora"}));
  EXPECT_EQ(testing::read_file(exe_.string()), "old build");
}

TEST(UpdateMetadata, FromJson) {
  const auto ok = UpdateMetadata::from_json(json::parse(
      "{\"version_available\":\"1.2\",\"download_url\":\"https://x\",\"sha256\":\"ab\",\"extra\":1}"));
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok.value().mandatory);
  EXPECT_FALSE(ok.value().signature_hex.has_value());
  const auto full = UpdateMetadata::from_json(json::parse(
      "{\"version_available\":\"1.2\",\"download_url\":\"https://x\",\"sha256\":\"ab\",\"mandatory\":true,\"signature_hex\":\"cd\"}"));
  EXPECT_TRUE(full.value().mandatory);
  EXPECT_EQ(full.value().signature_hex, "cd");
  EXPECT_EQ(UpdateMetadata::from_json(json::parse("{\"version_available\":\"1\",\"download_url\":\"u\"}")).error(),
            "missing field `sha256`");
  EXPECT_EQ(UpdateMetadata::from_json(json::parse("{\"version_available\":1,\"download_url\":\"u\",\"sha256\":\"s\"}")).error(),
            "invalid type for `version_available`: expected a string");
  EXPECT_EQ(UpdateMetadata::from_json(json::parse(
                "{\"version_available\":\"1\",\"download_url\":\"u\",\"sha256\":\"s\",\"mandatory\":\"yes\"}")).error(),
            "invalid type for `mandatory`: expected a boolean");
}

}  // namespace
}  // namespace velmora::updater

namespace velmora::updater {
namespace {

TEST(UpdateContext, BuiltInVerificationKeyIsAnEd25519PublicKey) {
  const UpdateContext context;
  EXPECT_EQ(context.running_version, "1.0.0");
  ASSERT_EQ(context.verification_key_hex.size(), 64u);
  const auto key = decode_hex(context.verification_key_hex);
  ASSERT_TRUE(key.has_value());
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  EXPECT_NE(pkey, nullptr);
  EVP_PKEY_free(pkey);
  // Nothing signed by another key passes it.
  EXPECT_FALSE(ed25519_verify(*key, *decode_hex(SigningKey().sign_hex("abc")), "abc"));
}

}  // namespace
}  // namespace velmora::updater

namespace velmora::updater {
namespace {

TEST(StatusWithReason, RegisteredNamesOnly) {
  const std::pair<long, const char*> cases[] = {
      {102, "102 Processing"}, {103, "103 Early Hints"},
      {203, "203 Non-Authoritative Information"}, {207, "207 Multi-Status"},
      {208, "208 Already Reported"}, {226, "226 IM Used"}, {404, "404 Not Found"},
      {413, "413 Content Too Large"}, {421, "421 Misdirected Request"}, {422, "422 Unprocessable Content"},
      {425, "425 Too Early"}, {428, "428 Precondition Required"}, {429, "429 Too Many Requests"},
      {431, "431 Request Header Fields Too Large"}, {451, "451 Unavailable For Legal Reasons"},
      {506, "506 Variant Also Negotiates"}, {507, "507 Insufficient Storage"}, {508, "508 Loop Detected"},
      {510, "510 Not Extended"}, {511, "511 Network Authentication Required"},
      // Reserved or unassigned codes have no name.
      {306, "306"}, {418, "418"}, {420, "420"}, {509, "509"}, {599, "599"}, {0, "0"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_with_reason(code), text);
}

}  // namespace
}  // namespace velmora::updater
