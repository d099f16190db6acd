#pragma once
// A reusable HTTPS client (libcurl): plain GET, no headers of its own, no redirects, the
// answer's head and then its body chunks handed to the caller as they arrive.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::updater {

struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as announced
};

enum class TransferResult {
  Completed,
  Stopped,      // a callback asked to stop
  NoResponse,   // could not connect, TLS failed, or no answer arrived
  ReceiveFailed // the answer broke off while its body was being read
};

// What keeps a transfer from waiting for ever on a peer that stops talking: there is no limit on
// the whole transfer (a big build on a slow line may take long), only on silence and crawling.
struct HttpLimits {
  std::chrono::milliseconds connect_timeout{30'000};  // name look-up, TCP and TLS handshakes
  std::uint32_t low_speed_bytes_per_second = 1024;    // a transfer slower than this ...
  std::chrono::seconds low_speed_time{60};            // ... for this long is abandoned
};

class HttpClient {
 public:
  // `ca_file`: trust this bundle instead of the system's (used with private test CAs).
  explicit HttpClient(std::optional<std::string> ca_file = std::nullopt, HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Each callback returns false to stop the transfer.
  TransferResult get(const std::string& url, const std::function<bool(const ResponseHead&)>& on_head,
                     const std::function<bool(const char*, std::size_t)>& on_chunk);

 private:
  std::mutex mutex_;  // one transfer at a time through the shared handle
  void* handle_;
  std::optional<std::string> ca_file_;
  HttpLimits limits_;
};

// A whole body read under a size cap: refused before reading when the announced length
// exceeds it, stopped before any chunk that would cross it.
struct CappedBody {
  enum class Result { Ok, HttpError, AnnouncedTooLarge, TooLarge, NoResponse, ReceiveFailed };
  Result result = Result::Ok;
  long status = 0;
  std::vector<std::uint8_t> bytes;  // empty unless Ok
};
CappedBody get_capped(HttpClient& client, const std::string& url, std::uint64_t cap);

// "404 Not Found" and the like.
std::string status_with_reason(long status);

}  // namespace velmora::updater
