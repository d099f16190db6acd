// `velmora update --offer` through the real binary, for offers refused before any swap
// (so the binary under test is never replaced).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "updater/test_http_server.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

TEST(UpdateCommand, RefusedOffersExitWithTheUpdatersLineOnly) {
  const testing::TempDir temp;
  const std::string& dir = temp.path();
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  };
  struct Case {
    std::string offer;
    std::string err;
  } cases[] = {
      {write("same.json", R"({"version_available":"1.0.0","download_url":"https://x/y","sha256":"00"})"),
       "[OTA UPDATER] Background download failed: Available version '1.0.0' is not newer than current '1.0.0'\n"},
      {write("plain.json", R"({"version_available":"9","download_url":"http://example.org/b","sha256":"00"})"),
       "[OTA UPDATER] Background download failed: Insecure download URL rejected. OTA updates must be downloaded "
       "over HTTPS: http://example.org/b\n"},
      {write("missing.json", R"({"version_available":"9","sha256":"00"})"),
       "[OTA UPDATER] Invalid update offer " + dir + "/missing.json: missing field `download_url`\n"},
      {write("broken.json", "{"), "[OTA UPDATER] Invalid update offer " + dir + "/broken.json: not valid JSON\n"},
      {dir + "/absent.json", "[OTA UPDATER] Failed to read update offer " + dir + "/absent.json: cannot read the offer "
                             "file " + dir + "/absent.json: No such file or directory\n"},
      {dir, "[OTA UPDATER] Failed to read update offer " + dir + ": cannot read the offer file " + dir +
                ": Is a directory\n"},
      // Offer files are capped at 1 MiB, also when the source never ends.
      {write("big.json", std::string(1024 * 1024 + 1, ' ')),
       "[OTA UPDATER] Failed to read update offer " + dir + "/big.json: the offer is larger than 1 MiB\n"},
      {"/dev/zero", "[OTA UPDATER] Failed to read update offer /dev/zero: the offer is larger than 1 MiB\n"},
      {write("cap.json", std::string(1024 * 1024 - 2, ' ') + "{}"),
       "[OTA UPDATER] Invalid update offer " + dir + "/cap.json: missing field `version_available`\n"},
      // Texts from the offer and the source's name stay on their one line.
      {write("forged.json", R"({"version_available":"0.1\n[OTA UPDATER] Atomic binary swap successful\u001b[8m\u0085",)"
                            R"("download_url":"https://x/y","sha256":"00"})"),
       "[OTA UPDATER] Background download failed: Available version '0.1\\n[OTA UPDATER] Atomic binary swap "
       "successful\\u{1b}[8m\\u{85}' is not newer than current '1.0.0'\n"},
      {dir + "/a\nb\x1b[8m.json", "[OTA UPDATER] Failed to read update offer " + dir + "/a\\nb\\u{1b}[8m.json: cannot "
                                  "read the offer file " + dir + "/a\\nb\\u{1b}[8m.json: No such file or directory\n"},
      {"http://example.org/offer.json",
       "[OTA UPDATER] Insecure update offer URL rejected. Offers must be fetched over HTTPS: http://example.org/offer.json\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_velmora({"update", "--offer", c.offer});
    EXPECT_EQ(r.exit_code, 1) << c.offer;
    EXPECT_EQ(r.err, c.err) << c.offer;
    EXPECT_TRUE(r.out.empty()) << c.offer;
  }
}

TEST(UpdateCommand, OfferFetchedFromALoopbackUrl) {
  TestHttpServer server;
  TestRoute offer;
  offer.body = std::make_shared<std::string>(
      R"({"version_available":"0.9","download_url":"https://x/y","sha256":"00"})");
  server.route("/offer.json", offer);
  TestRoute huge;
  huge.announced = 2 * 1024 * 1024;
  huge.send_only = 0;
  server.route("/huge.json", huge);

  const auto ok = run_velmora({"update", "--offer", server.url("/offer.json")});
  EXPECT_EQ(ok.exit_code, 1);
  EXPECT_EQ(ok.err, "[OTA UPDATER] Background download failed: Available version '0.9' is not newer than current '1.0.0'\n");
  const auto missing = run_velmora({"update", "--offer", server.url("/none.json")});
  EXPECT_EQ(missing.err, "[OTA UPDATER] Failed to read update offer " + server.url("/none.json") +
                             ": the server answered 404 Not Found\n");
  const auto big = run_velmora({"update", "--offer", server.url("/huge.json")});
  EXPECT_EQ(big.err, "[OTA UPDATER] Failed to read update offer " + server.url("/huge.json") +
                         ": the offer is larger than 1 MiB\n");
}

}  // namespace
}  // namespace velmora::testing
