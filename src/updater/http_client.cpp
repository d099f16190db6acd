#include "updater/http_client.hpp"

#include <map>

#if defined(_WIN32)
#include "platform/web_client.hpp"
#else
#include <curl/curl.h>
#endif

namespace velmora::updater {
#if defined(_WIN32)
// No curl for MinGW: the system's WinHTTP makes the transfer.
HttpClient::HttpClient(std::optional<std::string> ca_file, HttpLimits limits)
    : handle_(nullptr), ca_file_(std::move(ca_file)), limits_(limits) {}

HttpClient::~HttpClient() = default;

TransferResult HttpClient::get(const std::string& url, const std::function<bool(const ResponseHead&)>& on_head,
                               const std::function<bool(const char*, std::size_t)>& on_chunk) {
  std::lock_guard guard(mutex_);
  platform::WebLimits limits;
  limits.connect_timeout = limits_.connect_timeout;
  // WinHTTP has no speed floor: a read that brings nothing for the low-speed time fails.
  limits.silence_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.low_speed_time);
  const platform::WebResult r = platform::web_get(
      url, ca_file_, limits,
      [&](const platform::WebHead& head) { return on_head(ResponseHead{head.status, head.content_length}); },
      on_chunk);
  switch (r) {
    case platform::WebResult::Completed: return TransferResult::Completed;
    case platform::WebResult::Stopped: return TransferResult::Stopped;
    case platform::WebResult::ReceiveFailed: return TransferResult::ReceiveFailed;
    case platform::WebResult::NoResponse: break;
  }
  return TransferResult::NoResponse;
}
#else
namespace {

struct Transfer {
  const std::function<bool(const ResponseHead&)>* on_head;
  const std::function<bool(const char*, std::size_t)>* on_chunk;
  CURL* curl;
  bool head_delivered = false;
  bool stopped = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!blank) return n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // an interim answer; the real head follows
  ResponseHead head;
  head.status = status;
  curl_off_t length = -1;
  if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    head.content_length = static_cast<std::uint64_t>(length);
  t->head_delivered = true;
  if (!(*t->on_head)(head)) {
    t->stopped = true;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!(*t->on_chunk)(data, n)) {
    t->stopped = true;
    return 0;
  }
  return n;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

HttpClient::HttpClient(std::optional<std::string> ca_file, HttpLimits limits)
    : ca_file_(std::move(ca_file)), limits_(limits) {
  static CurlGlobal global;
  handle_ = curl_easy_init();
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

TransferResult HttpClient::get(const std::string& url, const std::function<bool(const ResponseHead&)>& on_head,
                               const std::function<bool(const char*, std::size_t)>& on_chunk) {
  std::lock_guard guard(mutex_);
  auto* curl = static_cast<CURL*>(handle_);
  if (!curl) return TransferResult::NoResponse;
  Transfer t{&on_head, &on_chunk, curl};
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file_) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_->c_str());
  // A silent or crawling peer ends the transfer as a failure instead of holding it for ever:
  // before the head that reads as no answer, inside the body as a broken-off answer.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits_.low_speed_bytes_per_second));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  if (t.stopped) return TransferResult::Stopped;
  if (rc == CURLE_OK) {
    if (!t.head_delivered) {
      // A head without a closing blank line (HTTP/0.9-like); treat as no answer.
      return TransferResult::NoResponse;
    }
    return TransferResult::Completed;
  }
  return t.head_delivered ? TransferResult::ReceiveFailed : TransferResult::NoResponse;
}
#endif

CappedBody get_capped(HttpClient& client, const std::string& url, std::uint64_t cap) {
  using Result = CappedBody::Result;
  CappedBody out;
  const TransferResult r = client.get(
      url,
      [&](const ResponseHead& head) {
        out.status = head.status;
        if (head.status < 200 || head.status > 299) out.result = Result::HttpError;
        else if (head.content_length && *head.content_length > cap) out.result = Result::AnnouncedTooLarge;
        return out.result == Result::Ok;
      },
      [&](const char* data, std::size_t n) {
        if (out.bytes.size() + n > cap) {
          out.result = Result::TooLarge;
          return false;
        }
        out.bytes.insert(out.bytes.end(), data, data + n);
        return true;
      });
  if (out.result == Result::Ok && r != TransferResult::Completed)
    out.result = r == TransferResult::ReceiveFailed ? Result::ReceiveFailed : Result::NoResponse;
  if (out.result != Result::Ok) out.bytes = {};
  return out;
}

std::string status_with_reason(long status) {
  // The IANA HTTP status code registry, with the names of RFC 9110; reserved codes such as
  // 306 and 418 and the unassigned ones have no name.
  static const std::map<long, const char*> reasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {421, "Misdirected Request"}, {422, "Unprocessable Content"},
      {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = reasons.find(status);
  return std::to_string(status) + (it != reasons.end() ? std::string(" ") + it->second : std::string());
}

}  // namespace velmora::updater
