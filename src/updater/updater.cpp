#include "updater/updater.hpp"

#include <filesystem>
#include <fstream>

#include "base/text.hpp"
#include "console/line_writer.hpp"
#include "platform/file_lock.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "runtime/blocking.hpp"
#include "updater/crypto.hpp"
#include "updater/version.hpp"

namespace velmora::updater {
namespace {

namespace fs = std::filesystem;

// Versions, addresses and digests come from whoever wrote the offer: with their control
// characters escaped they can neither start a forged line nor drive the terminal.
void say(UpdateContext& c, const std::string& line) {
  const std::string safe = base::escape_control_characters(line);
  if (c.print_out) c.print_out(safe);
  else console::write_line(console::Stream::Out, safe);
}

void complain(UpdateContext& c, const std::string& line) {
  const std::string safe = base::escape_control_characters(line);
  if (c.print_err) c.print_err(safe);
  else console::write_line(console::Stream::Err, safe);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The executable's file name for the names beside it; "app" when it has none usable.
std::string exe_file_name(const fs::path& exe) {
  std::string name = exe.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) name = "app";
  return name;
}

// Held for the whole of an update, so that two updates of one executable cannot interleave
// their downloads, staging files and renames. Nothing is locked when the executable's place
// is unknown: the swap stage then fails with its own message before writing anything.
using UpdateLock = base::Outcome<platform::FileLock>;

UpdateLock lock_update() {
  const auto exe = platform::current().executable_path();
  if (!exe || exe->parent_path().empty()) return platform::FileLock{};
  const fs::path path = exe->parent_path() / (exe_file_name(*exe) + ".update.lock");
  platform::LockAttempt attempt = platform::try_lock_file(path);
  switch (attempt.status) {
    case platform::LockAttempt::Status::Locked: break;
    case platform::LockAttempt::Status::Busy:
      return base::unexpected("Another update of " + exe->string() + " is already running");
    case platform::LockAttempt::Status::Failed:
      return base::unexpected("Cannot lock " + path.string() +
                              " for the update: " + attempt.error.message());
  }
  return std::move(attempt.lock);
}

using Download = base::Outcome<std::vector<std::uint8_t>>;

Download download(HttpClient& client, const std::string& url) {
  using Result = CappedBody::Result;
  CappedBody body = get_capped(client, url, kDownloadCap);
  switch (body.result) {
    case Result::Ok: break;
    case Result::HttpError:
      return base::unexpected("Update server returned HTTP error: " + status_with_reason(body.status));
    case Result::AnnouncedTooLarge:
      return base::unexpected("Update payload exceeds maximum allowed limit (150 MB)");
    case Result::TooLarge:
      return base::unexpected("Update binary download exceeded 150 MB safety threshold. Download aborted.");
    case Result::ReceiveFailed: return base::unexpected("Error reading response chunk");
    case Result::NoResponse: return base::unexpected("Failed to send update download request");
  }
  return std::move(body.bytes);
}

}  // namespace

void remove_swapped_out_build() {
  if (platform::running_executable_can_be_removed()) return;
  auto& os = platform::current();
  const auto exe = os.executable_path();
  if (!exe || exe->parent_path().empty()) return;
  const fs::path rollback = exe->parent_path() / (exe_file_name(*exe) + ".old");
  std::error_code ec;
  // Fails harmlessly while that build still runs; the next start tries again.
  if (fs::exists(rollback, ec)) os.remove_file(rollback);
}

void UpdateContext::insert_attempt(const std::string& version) {
  std::lock_guard guard(attempted_mutex_);
  attempted_.insert(version);
}

std::set<std::string> UpdateContext::attempted_versions() const {
  std::lock_guard guard(attempted_mutex_);
  return attempted_;
}

base::Status apply_update(const std::vector<std::uint8_t>& bytes, const std::string& sha256,
                          UpdateContext& context) {
  using base::Status;
  auto& os = platform::current();
  // A signed but empty download would leave an executable of 0 bytes behind.
  if (bytes.empty()) return base::unexpected("Binary swap aborted: the new build is empty");
  const std::string computed = sha256_hex(bytes);
  if (!equals_ignoring_ascii_case(computed, sha256))
    return base::unexpected("Binary swap aborted: SHA-256 digest mismatch. Expected: " + sha256 +
                            ", Got: " + computed);

  const auto exe = os.executable_path();
  if (!exe) return base::unexpected("Failed to resolve current running executable path");
  const fs::path dir = exe->parent_path();
  if (dir.empty()) return base::unexpected("Cannot determine parent directory of current executable");

  const fs::path staging = dir / (".update_new_" + std::to_string(os.process_id()) + ".tmp");
  {
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (out) out.close();
    if (!out) {
      os.remove_file(staging);  // leave no half-written build behind
      return base::unexpected("Failed to write new binary to staging path");
    }
  }
  // A swapped-in build must stay runnable.
  os.copy_permissions(*exe, staging);

  const fs::path rollback = dir / (exe_file_name(*exe) + ".old");
  std::error_code exists_ec;
  if (fs::exists(rollback, exists_ec)) os.remove_file(rollback);

  if (os.rename_file(*exe, rollback)) {
    os.remove_file(staging);  // the running build stays; a stray copy of the new one helps no one
    return base::unexpected("Failed to rename currently running executable to .old");
  }
  if (const std::error_code ec = os.rename_file(staging, *exe)) {
    os.rename_file(rollback, *exe);
    os.remove_file(staging);
    return base::unexpected("Failed to swap new binary into place, rolled back: " + ec.message());
  }
  say(context, "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " + exe->string());
  return {};
}

asio::awaitable<bool> run_update(UpdateMetadata m, std::shared_ptr<UpdateContext> context) {
  UpdateContext& c = *context;
  auto fail = [&](const std::string& message) {
    complain(c, "[OTA UPDATER] Background download failed: " + message);
    return false;
  };
  c.insert_attempt(m.version_available);
  if (!is_newer_version(m.version_available, c.running_version))
    co_return fail("Available version '" + m.version_available + "' is not newer than current '" +
                   c.running_version + "'");
  if (!is_allowed_download_url(m.download_url))
    co_return fail("Insecure download URL rejected. OTA updates must be downloaded over HTTPS: " + m.download_url);
  const UpdateLock held = lock_update();
  if (!held.has_value()) co_return fail(held.error());

  say(c, "[OTA UPDATER] Securely downloading update binary v" + m.version_available + " from " + m.download_url);
  auto client = c.client;
  const std::string url = m.download_url;
  // Named, not a temporary: GCC 12 mishandles non-trivial temporaries around co_await.
  auto transfer = [client, url] { return download(*client, url); };
  const Download d = co_await runtime::run_blocking<Download>(std::move(transfer));
  if (!d.has_value()) co_return fail(d.error());
  const std::vector<std::uint8_t>& bytes = d.value();

  const std::string computed = sha256_hex(bytes);
  if (!equals_ignoring_ascii_case(computed, base::trim_unicode(m.sha256)))
    co_return fail("Cryptographic integrity mismatch! Expected SHA-256: " + m.sha256 + ", Computed: " + computed);
  if (!m.signature_hex)
    co_return fail("[OTA SECURITY] CRITICAL: Update v" + m.version_available +
                   " rejected \u2014 Ed25519 signature absent. All OTA binaries MUST carry a server-signed "
                   "Ed25519 signature. Unsigned binary discarded.");
  const auto key = decode_hex(c.verification_key_hex);
  const auto signature = decode_hex(*m.signature_hex);
  if (!key || key->size() != 32 || !signature || signature->size() != 64 ||
      !ed25519_verify(*key, *signature, m.sha256))
    co_return fail("[OTA SECURITY] Ed25519 signature verification FAILED \u2014 binary rejected and discarded. "
                   "Possible supply-chain tampering detected.");

  say(c, "[OTA UPDATER] SHA-256 integrity verified successfully for v" + m.version_available + " (" +
             std::to_string(bytes.size()) + " bytes)");
  const base::Status swapped = apply_update(bytes, m.sha256, c);
  if (!swapped.has_value()) {
    complain(c, "[OTA UPDATER] Failed to apply binary swap: " + swapped.error());
    co_return false;
  }
  co_return true;
}

}  // namespace velmora::updater
