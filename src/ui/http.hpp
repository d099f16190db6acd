#pragma once
// HTTP/1.1 request text and answer framing for the HUD.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ui {

struct HudResponse {
  std::string status;        // "200 OK", "404 Not Found", …
  std::string content_type;  // "application/json", "text/html; charset=utf-8", "text/plain"
  std::string body;
};

// The request as routing sees it.
struct HudRequest {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> origin;
  std::optional<std::string> host;
};

// Limits of what one connection may send.
inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// What the bytes received so far say about the request's extent.
struct RequestExtent {
  enum class State { NeedMore, Complete, HeadTooLarge, BodyTooLarge } state = State::NeedMore;
  std::size_t total = 0;  // bytes that belong to the request once Complete
};
RequestExtent measure_request(std::string_view received);

// Measures a request that arrives piece by piece without rescanning what was already seen:
// feed it the whole text received so far after every read (the text only ever grows).
// Any line-feed-based blank line (CR LF CR LF, LF LF, LF CR LF) ends the head; the head's
// size never counts its terminator, also not a partial one at the end of what arrived.
class RequestScanner {
 public:
  RequestExtent feed(std::string_view received);
  // Whether any byte has been seen (a client that sent nothing gets no answer).
  bool started() const { return seen_ > 0; }

 private:
  RequestExtent head_complete(std::string_view received);

  std::size_t seen_ = 0;       // bytes of `received` looked at so far
  std::size_t resume_ = 0;     // where the search for the blank line goes on
  bool head_done_ = false;
  bool has_length_ = false;    // head ended in CR LF CR LF and announced a usable length
  std::size_t body_start_ = 0;
  std::size_t body_length_ = 0;
};

// Splits decoded request text into method, path and body. Nothing when the request line
// has fewer than two tokens.
std::optional<HudRequest> parse_request(std::string_view raw);

std::string frame_response(const HudResponse& response);

}  // namespace velmora::ui
