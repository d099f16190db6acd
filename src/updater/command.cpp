#include "updater/command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "console/line_writer.hpp"
#include "json/text.hpp"
#include "runtime/blocking.hpp"
#include "updater/updater.hpp"
#include "updater/version.hpp"

namespace velmora::updater {
namespace {

constexpr std::size_t kMaxOfferBytes = 1024 * 1024;

// The source and texts of the offer are escaped like the updater's own lines: one line each.
void report(const std::string& line) {
  console::write_line(console::Stream::Err, json::escape_control_characters(line));
}

// The offer's text, or why it could not be had.
using OfferText = studio::Outcome<std::string>;

OfferText fetch_offer(HttpClient& client, const std::string& url) {
  using Result = CappedBody::Result;
  CappedBody body = get_capped(client, url, kMaxOfferBytes);
  if (body.result == Result::HttpError)
    return OfferText::failure("the server answered " + status_with_reason(body.status));
  if (body.result == Result::AnnouncedTooLarge || body.result == Result::TooLarge)
    return OfferText::failure("the offer is larger than 1 MiB");
  if (body.result != Result::Ok) return OfferText::failure("the request failed");
  return OfferText::success(std::string(body.bytes.begin(), body.bytes.end()));
}

// Reads at most one byte past the cap, in bounded pieces, so that an endless or huge source
// (a device, a pipe) costs no more than the cap.
OfferText read_offer_file(const std::string& path) {
  auto cannot_read = [&](std::error_code ec) {
    return OfferText::failure("cannot read the offer file " + path + ": " + ec.message());
  };
  // Some systems open a directory as a stream and fail only when it is read; tell it apart first.
  std::error_code dir_ec;
  if (std::filesystem::is_directory(path, dir_ec))
    return cannot_read(std::make_error_code(std::errc::is_a_directory));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!in) return cannot_read({errno, std::generic_category()});
  std::string text;
  char piece[64 * 1024];
  while (text.size() <= kMaxOfferBytes) {
    const std::size_t want = std::min(sizeof piece, kMaxOfferBytes + 1 - text.size());
    errno = 0;
    const std::size_t got = std::fread(piece, 1, want, in.get());
    text.append(piece, got);
    if (got < want) {
      if (std::ferror(in.get())) return cannot_read({errno ? errno : EIO, std::generic_category()});
      break;
    }
  }
  if (text.size() > kMaxOfferBytes) return OfferText::failure("the offer is larger than 1 MiB");
  return OfferText::success(std::move(text));
}

// A remote offer is fetched on a thread of its own, so the transfer does not hold a worker.
asio::awaitable<OfferText> load_offer(std::shared_ptr<HttpClient> client, std::string source, bool remote) {
  if (!remote) co_return read_offer_file(source);
  auto transfer = [client, source] { return fetch_offer(*client, source); };
  co_return co_await runtime::run_blocking<OfferText>(std::move(transfer));
}

}  // namespace

asio::awaitable<studio::CommandResult> run_update_command(runtime::Runtime& runtime, std::string source) {
  auto context = std::make_shared<UpdateContext>();
  const bool remote = source.find("://") != std::string::npos;
  if (remote) {
    if (!is_allowed_download_url(source)) {
      report("[OTA UPDATER] Insecure update offer URL rejected. Offers must be fetched over HTTPS: " + source);
      co_return studio::CommandResult::already_reported();
    }
  }
  // Named, not a temporary: GCC 12 mishandles non-trivial temporaries around co_await.
  auto load = load_offer(context->client, source, remote);
  const OfferText offer = co_await std::move(load);
  if (!offer.ok()) {
    report("[OTA UPDATER] Failed to read update offer " + source + ": " + offer.error());
    co_return studio::CommandResult::already_reported();
  }
  const auto parsed = json::parse_or_error(offer.value());
  if (!parsed.ok()) {
    report("[OTA UPDATER] Invalid update offer " + source + ": not valid JSON");
    co_return studio::CommandResult::already_reported();
  }
  auto metadata = UpdateMetadata::from_json(parsed.value());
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
