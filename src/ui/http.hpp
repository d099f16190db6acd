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

// Splits decoded request text into method, path and body. Nothing when the request line
// has fewer than two tokens.
std::optional<HudRequest> parse_request(std::string_view raw);

std::string frame_response(const HudResponse& response);

}  // namespace velmora::ui
