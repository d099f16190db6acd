#pragma once
// Self-update: download a newer build, verify its SHA-256 digest and Ed25519 signature, and
// swap it in place of the running executable (keeping the previous build as ".old").
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/outcome.hpp"
#include "json/reader.hpp"
#include "updater/http_client.hpp"
#include "updater/metadata.hpp"
#include "updater/update_key.hpp"
#include "velmora_version.hpp"

namespace velmora::updater {

inline constexpr std::uint64_t kDownloadCap = 150ull * 1024 * 1024;

struct UpdateContext {
  std::string running_version = kVersion;
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  std::string verification_key_hex = std::string(built_in_update_key());
  // Where progress and failure lines go (standard output and standard error by default).
  std::function<void(const std::string&)> print_out;
  std::function<void(const std::string&)> print_err;

  void insert_attempt(const std::string& version);
  std::set<std::string> attempted_versions() const;

 private:
  mutable std::mutex attempted_mutex_;
  std::set<std::string> attempted_;
};

// Runs one offer to its end; true when the new build was swapped in. From the download to the
// swap it holds a lock file beside the executable ("<name>.update.lock"), so a second update of
// the same executable meanwhile fails at once and touches nothing.
asio::awaitable<bool> run_update(UpdateMetadata metadata, std::shared_ptr<UpdateContext> context);

// The swap stage, given the downloaded bytes and the digest text exactly as offered. An empty
// build is refused. `run_update` calls it while holding the executable's update lock.
// Where a running executable cannot be removed (Windows), the build an update swapped out stays
// behind as ".old" until a later start removes it; this is that removal, quiet when the file
// is not there or still running. Nothing is done where the previous build can be removed at
// once by the next update.
void remove_swapped_out_build();

base::Status apply_update(const std::vector<std::uint8_t>& bytes, const std::string& sha256,
                          UpdateContext& context);

}  // namespace velmora::updater
