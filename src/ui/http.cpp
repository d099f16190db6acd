#include "ui/http.hpp"

#include <charconv>

#include "json/text.hpp"

namespace velmora::ui {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Value of the first header with this name, from the lines after the request line.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    const std::size_t start = pos + 1;
    const std::size_t end = head.find('\n', start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.size() - start : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(trim_ascii(line.substr(0, colon)), name))
      return trim_ascii(line.substr(colon + 1));
    pos = end;
  }
  return std::nullopt;
}

}  // namespace

RequestExtent measure_request(std::string_view received) {
  RequestExtent extent;
  const std::size_t sep = received.find("\r\n\r\n");
  const std::size_t bare = received.find("\n\n");
  if (sep == std::string_view::npos || (bare != std::string_view::npos && bare < sep)) {
    if (bare != std::string_view::npos) {
      // A head closed by bare line feeds has no body by the split rule.
      if (bare > kMaxHeadBytes) return {RequestExtent::State::HeadTooLarge, 0};
      return {RequestExtent::State::Complete, received.size()};
    }
    if (received.size() > kMaxHeadBytes) return {RequestExtent::State::HeadTooLarge, 0};
    return extent;
  }
  if (sep > kMaxHeadBytes) return {RequestExtent::State::HeadTooLarge, 0};
  const std::size_t body_start = sep + 4;
  const auto length = header_value(received.substr(0, sep), "Content-Length");
  if (!length) return {RequestExtent::State::Complete, received.size()};
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  if (ec == std::errc::result_out_of_range) return {RequestExtent::State::BodyTooLarge, 0};
  if (ec != std::errc() || p != length->data() + length->size())
    return {RequestExtent::State::Complete, received.size()};
  if (n > kMaxBodyBytes) return {RequestExtent::State::BodyTooLarge, 0};
  if (received.size() - body_start >= n) return {RequestExtent::State::Complete, body_start + n};
  return extent;
}

std::optional<HudRequest> parse_request(std::string_view raw) {
  const std::string text = json::decode_utf8_lossy(raw);
  const std::string_view view(text);
  const std::size_t sep = view.find("\r\n\r\n");
  const std::string_view head = sep == std::string_view::npos ? view : view.substr(0, sep);
  const std::string_view body = sep == std::string_view::npos ? std::string_view() : view.substr(sep + 4);
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto tokens = json::split_unicode_whitespace(line);
  if (tokens.size() < 2) return std::nullopt;
  HudRequest req{std::string(tokens[0]), std::string(tokens[1]), std::string(body), std::nullopt};
  if (auto origin = header_value(head, "Origin")) req.origin = std::string(*origin);
  return req;
}

std::string frame_response(const HudResponse& r) {
  std::string out;
  out.reserve(r.body.size() + 256);
  out += "HTTP/1.1 " + r.status + "\r\n";
  out += "Content-Type: " + r.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Access-Control-Allow-Origin: *\r\n";
  out += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
  out += "Access-Control-Allow-Headers: Content-Type, Authorization\r\n";
  out += "Connection: close\r\n\r\n";
  out += r.body;
  return out;
}

}  // namespace velmora::ui
