#include "updater/version.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace velmora::updater {
namespace {

std::optional<std::uint64_t> parse_piece(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::uint64_t> version_numbers(std::string_view text) {
  text = base::trim_unicode(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (auto n = parse_piece(piece)) numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

bool loopback_http(std::string_view url, std::string_view host) {
  const std::string_view prefix = "http://";
  if (url.substr(0, prefix.size() + host.size()) != std::string(prefix) + std::string(host)) return false;
  std::string_view authority = url.substr(prefix.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority == host) return true;
  if (authority.size() <= host.size() || authority[host.size()] != ':') return false;
  for (char c : authority.substr(host.size() + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool is_newer_version(std::string_view offered, std::string_view running) {
  const auto a = version_numbers(offered);
  const auto b = version_numbers(running);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool is_allowed_download_url(std::string_view url) {
  if (url.substr(0, 8) == "https://") return true;
  return loopback_http(url, "127.0.0.1") || loopback_http(url, "localhost");
}

}  // namespace velmora::updater
