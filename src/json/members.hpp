#pragma once
// Members of a request object, read leniently: a value that is not an object, a missing
// member and a member of another type all give nothing, so that the caller's default holds.
#include <optional>
#include <string>

#include "json/reader.hpp"

namespace velmora::json {

inline std::optional<double> number_member(const Value& v, const char* name) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(name);
  if (it == v.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

inline std::optional<std::string> string_member(const Value& v, const char* name) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace velmora::json
