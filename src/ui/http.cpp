#include "ui/http.hpp"

#include <charconv>

#include "base/text.hpp"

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

RequestExtent RequestScanner::feed(std::string_view received) {
  using State = RequestExtent::State;
  seen_ = received.size();
  if (head_done_) {
    if (!has_length_) return {State::Complete, received.size()};
    if (received.size() - body_start_ >= body_length_) return {State::Complete, body_start_ + body_length_};
    return {};
  }
  while (true) {
    const std::size_t lf = received.find('\n', resume_);
    if (lf == std::string_view::npos) break;
    // Look at what follows the line feed; stop here until enough has arrived to tell.
    if (lf + 1 >= received.size()) {
      resume_ = lf;
      break;
    }
    const char next = received[lf + 1];
    if (next == '\r' && lf + 2 >= received.size()) {
      resume_ = lf;
      break;
    }
    if (next == '\n' || (next == '\r' && received[lf + 2] == '\n')) {
      const bool cr_before = lf > 0 && received[lf - 1] == '\r';
      const std::size_t head_size = cr_before ? lf - 1 : lf;
      if (head_size > kMaxHeadBytes) return {State::HeadTooLarge, 0};
      head_done_ = true;
      body_start_ = lf + (next == '\n' ? 2 : 3);
      // Only a head closed by CR LF CR LF has a body; others end where the text ends.
      if (cr_before && next == '\r') return head_complete(received);
      return {State::Complete, received.size()};
    }
    resume_ = lf + 1;
  }
  if (resume_ < received.size() && received[resume_] != '\n') resume_ = received.size();
  // The head so far, without the bytes that may turn out to start its terminator.
  std::size_t head_size = received.size();
  for (const std::string_view partial : {"\r\n\r", "\r\n", "\n\r", "\r", "\n"}) {
    if (received.ends_with(partial)) {
      head_size -= partial.size();
      break;
    }
  }
  if (head_size > kMaxHeadBytes) return {State::HeadTooLarge, 0};
  return {};
}

RequestExtent RequestScanner::head_complete(std::string_view received) {
  using State = RequestExtent::State;
  const auto length = header_value(received.substr(0, body_start_ - 4), "Content-Length");
  if (!length) return {State::Complete, received.size()};
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  if (ec == std::errc::result_out_of_range) return {State::BodyTooLarge, 0};
  if (ec != std::errc() || p != length->data() + length->size()) return {State::Complete, received.size()};
  if (n > kMaxBodyBytes) return {State::BodyTooLarge, 0};
  has_length_ = true;
  body_length_ = n;
  return feed(received);
}

RequestExtent measure_request(std::string_view received) { return RequestScanner().feed(received); }

std::optional<HudRequest> parse_request(std::string_view raw) {
  const std::string text = base::decode_utf8_lossy(raw);
  const std::string_view view(text);
  const std::size_t sep = view.find("\r\n\r\n");
  const std::string_view head = sep == std::string_view::npos ? view : view.substr(0, sep);
  const std::string_view body = sep == std::string_view::npos ? std::string_view() : view.substr(sep + 4);
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto tokens = base::split_unicode_whitespace(line);
  if (tokens.size() < 2) return std::nullopt;
  HudRequest req{std::string(tokens[0]), std::string(tokens[1]), std::string(body), std::nullopt, std::nullopt};
  if (auto origin = header_value(head, "Origin")) req.origin = std::string(*origin);
  if (auto host = header_value(head, "Host")) req.host = std::string(*host);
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
