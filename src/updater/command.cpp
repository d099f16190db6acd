#include "updater/command.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/blocking.hpp"
#include "updater/updater.hpp"
#include "updater/version.hpp"

namespace velmora::updater {
namespace {

constexpr std::size_t kMaxOfferBytes = 1024 * 1024;

void report(const std::string& line) {
  const std::string text = line + "\n";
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

OfferText read_offer_file(const std::string& path) {
  OfferText o;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    o.failure = "cannot open the file";
    return o;
  }
  std::ostringstream s;
  s << in.rdbuf();
  o.text = s.str();
  return o;
}

}  // namespace

asio::awaitable<studio::Status> run_update_command(runtime::Runtime& runtime, std::string source) {
  auto context = std::make_shared<UpdateContext>();
  OfferText offer;
  if (source.find("://") != std::string::npos) {
    if (!is_allowed_download_url(source)) {
      report("[OTA UPDATER] Insecure update offer URL rejected. Offers must be fetched over HTTPS: " + source);
      co_return studio::Status::failure("");
    }
    auto client = context->client;
    auto transfer = [client, source] { return fetch_offer(*client, source); };
    offer = co_await runtime::run_blocking<OfferText>(std::move(transfer));
  } else {
    offer = read_offer_file(source);
  }
  if (!offer.failure.empty()) {
    report("[OTA UPDATER] Failed to read update offer " + source + ": " + offer.failure);
    co_return studio::Status::failure("");
  }
  const auto parsed = json::try_parse(offer.text);
  if (!parsed) {
    report("[OTA UPDATER] Invalid update offer " + source + ": not valid JSON");
    co_return studio::Status::failure("");
  }
  auto metadata = UpdateMetadata::from_json(*parsed);
  if (!metadata.ok()) {
    report("[OTA UPDATER] Invalid update offer " + source + ": " + metadata.error());
    co_return studio::Status::failure("");
  }
  // The update runs as a task of its own on the worker pool; the command waits for it.
  auto update = run_update(std::move(metadata.value()), context);
  const bool swapped = co_await asio::co_spawn(runtime.worker_context(), std::move(update), asio::use_awaitable);
  co_return swapped ? studio::ok_status() : studio::Status::failure("");
}

}  // namespace velmora::updater
