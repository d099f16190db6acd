#pragma once
// Shared pieces of the fuzz harnesses: a check that reports and aborts (so libFuzzer keeps the
// input), and a value comparison stricter than nlohmann's operator==.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::fuzz {

[[noreturn]] inline void report(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                              \
  do {                                                                        \
    if (!(cond)) ::velmora::fuzz::report(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Same kind and same content. nlohmann's == calls 1 and 1.0 equal and 0.0 and -0.0 equal;
// a round trip must keep integers integers and doubles bit for bit.
inline bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_value(a[i], b[i])) return false;
      return true;
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !same_value(ia.value(), ib.value())) return false;
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace velmora::fuzz
