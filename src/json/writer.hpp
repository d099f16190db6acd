#pragma once
// JSON text output: compact or indented, members in key byte order, integers as integers,
// doubles in their shortest round-trip form with a fraction or exponent, non-finite as null.
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::json {

using Value = nlohmann::json;

std::string to_compact(const Value& v);
void append_compact(std::string& out, const Value& v);
// Two spaces per level, ": " after keys, empty containers as "[]" / "{}", no final newline.
std::string to_indented(const Value& v);

// Shortest round-trip form, e.g. 640.0, 100.0999984741211, 1e39, 1.5e-7.
std::string format_double(double d);
// Plain positional form with a decimal point (no exponent), e.g. 1.5, 100.0.
std::string format_plain_double(double d);
// A JSON string literal.
void append_string(std::string& out, const std::string& s);

}  // namespace velmora::json
