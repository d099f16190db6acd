#include "updater/command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "json/text.hpp"
#include "runtime/blocking.hpp"
#include "updater/updater.hpp"
#include "updater/version.hpp"

namespace velmora::updater {
namespace {

constexpr std::size_t kMaxOfferBytes = 1024 * 1024;

// The source and texts of the offer are escaped like the updater's own lines: one line each.
void report(const std::string& line) {
  const std::string text = json::escape_control_characters(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct OfferText {
  std::string text;
  std::string failure;
};

OfferText fetch_offer(HttpClient& client, const std::string& url) {
  using Result = CappedBody::Result;
  CappedBody body = get_capped(client, url, kMaxOfferBytes);
  OfferText o{std::string(body.bytes.begin(), body.bytes.end()), {}};
  if (body.result == Result::HttpError) o.failure = "the server answered " + status_with_reason(body.status);
  else if (body.result == Result::AnnouncedTooLarge || body.result == Result::TooLarge)
    o.failure = "the offer is larger than 1 MiB";
  else if (body.result != Result::Ok) o.failure = "the request failed";
  return o;
}

// Reads at most one byte past the cap, in bounded pieces, so that an endless or huge source
// (a device, a pipe) costs no more than the cap.
OfferText read_offer_file(const std::string& path) {
  OfferText o;
  auto cannot_read = [&](std::error_code ec) {
    o.text.clear();
    o.failure = "cannot read the offer file " + path + ": " + ec.message();
    return o;
  };
  // Some systems open a directory as a stream and fail only when it is read; tell it apart first.
  std::error_code dir_ec;
  if (std::filesystem::is_directory(path, dir_ec))
    return cannot_read(std::make_error_code(std::errc::is_a_directory));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!in) return cannot_read({errno, std::generic_category()});
  char piece[64 * 1024];
  while (o.text.size() <= kMaxOfferBytes) {
    const std::size_t want = std::min(sizeof piece, kMaxOfferBytes + 1 - o.text.size());
    errno = 0;
    const std::size_t got = std::fread(piece, 1, want, in.get());
    o.text.append(piece, got);
    if (got < want) {
      if (std::ferror(in.get())) return cannot_read({errno ? errno : EIO, std::generic_category()});
      break;
    }
  }
  if (o.text.size() > kMaxOfferBytes) {
    o.text.clear();
    o.failure = "the offer is larger than 1 MiB";
  }
  return o;
}

}  // namespace

asio::awaitable<studio::CommandResult> run_update_command(runtime::Runtime& runtime, std::string source) {
  auto context = std::make_shared<UpdateContext>();
  OfferText offer;
  if (source.find("://") != std::string::npos) {
    if (!is_allowed_download_url(source)) {
      report("[OTA UPDATER] Insecure update offer URL rejected. Offers must be fetched over HTTPS: " + source);
      co_return studio::CommandResult::already_reported();
    }
    auto client = context->client;
    auto transfer = [client, source] { return fetch_offer(*client, source); };
    offer = co_await runtime::run_blocking<OfferText>(std::move(transfer));
  } else {
    offer = read_offer_file(source);
  }
  if (!offer.failure.empty()) {
    report("[OTA UPDATER] Failed to read update offer " + source + ": " + offer.failure);
    co_return studio::CommandResult::already_reported();
  }
  const auto parsed = json::try_parse(offer.text);
  if (!parsed) {
    report("[OTA UPDATER] Invalid update offer " + source + ": not valid JSON");
    co_return studio::CommandResult::already_reported();
  }
  auto metadata = UpdateMetadata::from_json(*parsed);
  if (!metadata.ok()) {
    report("[OTA UPDATER] Invalid update offer " + source + ": " + metadata.error());
    co_return studio::CommandResult::already_reported();
  }
  // The update runs as a task of its own on the worker pool; the command waits for it.
  auto update = run_update(std::move(metadata.value()), context);
  const bool swapped = co_await asio::co_spawn(runtime.worker_context(), std::move(update), asio::use_awaitable);
  co_return swapped ? studio::CommandResult::success() : studio::CommandResult::already_reported();
}

}  // namespace velmora::updater
