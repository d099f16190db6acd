#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"

namespace velmora::json {
namespace {

// Shortest round-trip digits of |d| and the decimal exponent e such that
// |d| = 0.DIGITS x 10^e.
struct Decimal {
  std::string digits;
  int point;  // position of the decimal point relative to the first digit
};

Decimal shortest_decimal(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string s(buf, res.ptr);
  const auto e = s.find('e');
  std::string mant = s.substr(0, e);
  const int exp = std::atoi(s.c_str() + e + 1);
  Decimal out;
  for (char c : mant)
    if (c != '.') out.digits += c;
  out.point = exp + 1;
  return out;
}

}  // namespace

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  std::string out = std::signbit(d) ? "-" : "";
  if (d == 0) return out + "0.0";
  const Decimal dec = shortest_decimal(d);
  const int length = static_cast<int>(dec.digits.size());
  const int kk = dec.point;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += dec.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += dec.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += dec.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += dec.digits;
  } else {
    out += dec.digits[0];
    if (length > 1) {
      out += '.';
      out += dec.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string format_plain_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string out = std::signbit(d) ? "-" : "";
  if (d == 0) return out + "0.0";
  const Decimal dec = shortest_decimal(d);
  const int length = static_cast<int>(dec.digits.size());
  if (dec.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dec.point), '0');
    out += dec.digits;
  } else if (dec.point >= length) {
    out += dec.digits;
    out.append(static_cast<std::size_t>(dec.point - length), '0');
    out += ".0";
  } else {
    out += dec.digits.substr(0, static_cast<std::size_t>(dec.point));
    out += '.';
    out += dec.digits.substr(static_cast<std::size_t>(dec.point));
  }
  return out;
}

void append_string(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    if (!esc && c >= 0x20) continue;
    out.append(s, run, i - run);
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  out.append(s, run, std::string::npos);
  out += '"';
}

void append_compact(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: out += format_double(v.get<double>()); break;
    case Value::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_compact(out, e);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_compact(out, it.value());
      }
      out += '}';
      break;
    }
    default: out += "null"; break;
  }
}

std::string to_compact(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

namespace {
void append_indented(std::string& out, const Value& v, std::size_t level) {
  const auto indent = [&](std::size_t n) { out.append(n * 2, ' '); };
  if (v.is_array() && !v.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ",\n";
      first = false;
      indent(level + 1);
      append_indented(out, e, level + 1);
    }
    out += '\n';
    indent(level);
    out += ']';
  } else if (v.is_object() && !v.empty()) {
    out += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      indent(level + 1);
      append_string(out, it.key());
      out += ": ";
      append_indented(out, it.value(), level + 1);
    }
    out += '\n';
    indent(level);
    out += '}';
  } else {
    append_compact(out, v);
  }
}
}  // namespace

std::string to_indented(const Value& v) {
  std::string out;
  append_indented(out, v, 0);
  return out;
}

}  // namespace velmora::json
