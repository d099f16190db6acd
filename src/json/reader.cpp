#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/text.hpp"
#include "json/writer.hpp"

namespace velmora::json {

std::string ParseError::describe() const {
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

ParseError Reader::error_at(std::size_t consumed, std::string reason) const {
  if (consumed > s_.size()) consumed = s_.size();
  ParseError e;
  e.reason = std::move(reason);
  e.line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < consumed; ++k)
    if (s_[k] == '\n') {
      ++e.line;
      line_start = k + 1;
    }
  e.column = consumed - line_start;
  return e;
}

void Reader::fail(std::string reason) const { throw ParseFailure(error_at(i_, std::move(reason))); }
void Reader::fail_at_next(std::string reason) const {
  throw ParseFailure(error_at(i_ + 1, std::move(reason)));
}

std::optional<unsigned char> Reader::peek_after_whitespace() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++i_;
    else return static_cast<unsigned char>(c);
  }
  return std::nullopt;
}

void Reader::enter() {
  if (--remaining_depth_ == 0) fail_at_next("recursion limit exceeded");
}

void Reader::expect_colon() {
  auto c = peek_after_whitespace();
  if (!c) fail_at_next("EOF while parsing an object");
  if (*c != ':') fail_at_next("expected `:`");
  eat();
}

void Reader::expect_end() {
  if (peek_after_whitespace()) fail_at_next("trailing characters");
}

Value Reader::parse_value() {
  auto c = peek_after_whitespace();
  if (!c) fail_at_next("EOF while parsing a value");
  switch (*c) {
    case 'n': eat(); parse_ident("ull"); return Value(nullptr);
    case 't': eat(); parse_ident("rue"); return Value(true);
    case 'f': eat(); parse_ident("alse"); return Value(false);
    case '"': eat(); return Value(parse_string_body());
    case '[': {
      enter();
      eat();
      Value v = parse_array();
      leave();
      return v;
    }
    case '{': {
      enter();
      eat();
      Value v = parse_object();
      leave();
      return v;
    }
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) return parse_number();
      fail_at_next("expected value");
  }
}

void Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) fail_at_next("EOF while parsing a value");
    if (s_[i_] != expected) {
      ++i_;
      fail("expected ident");
    }
    ++i_;
  }
}

bool Reader::next_item(char close, bool& first) {
  const bool list = close == ']';
  auto c = peek_after_whitespace();
  if (!c) fail_at_next(list ? "EOF while parsing a list" : "EOF while parsing an object");
  if (*c == static_cast<unsigned char>(close)) return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') fail_at_next(list ? "expected `,` or `]`" : "expected `,` or `}`");
  eat();
  c = peek_after_whitespace();
  if (!c) fail_at_next("EOF while parsing a value");
  if (*c == static_cast<unsigned char>(close)) fail_at_next("trailing comma");
  return true;
}

std::string Reader::parse_key() {
  if (peek_after_whitespace() != '"') fail_at_next("key must be a string");
  eat();
  return parse_string_body();
}

Value Reader::parse_array() {
  Value arr = Value::array();
  bool first = true;
  while (next_item(']', first)) arr.push_back(parse_value());
  eat();
  return arr;
}

Value Reader::parse_object() {
  Value obj = Value::object();
  bool first = true;
  while (next_item('}', first)) {
    std::string key = parse_key();
    expect_colon();
    obj[std::move(key)] = parse_value();  // a repeated key keeps the last value
  }
  eat();
  return obj;
}

unsigned Reader::decode_hex4() {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ >= s_.size()) fail_at_next("EOF while parsing a string");
    const char c = s_[i_++];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else fail("invalid escape");
  }
  return v;
}

namespace {
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

std::string Reader::parse_string_body() {
  std::string out;
  while (true) {
    // Copy a run of plain characters at once.
    std::size_t start = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    out.append(s_.substr(start, i_ - start));
    if (i_ >= s_.size()) fail_at_next("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return out;
    }
    if (c < 0x20) {
      ++i_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      // Multi-byte character: take the whole sequence if it is valid UTF-8.
      std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (n == 1 || i_ + n > s_.size() || !is_valid_utf8(s_.substr(i_, n))) {
        ++i_;
        fail("invalid unicode code point");
      }
      out.append(s_.substr(i_, n));
      i_ += n;
      continue;
    }
    // Escape sequence.
    ++i_;
    if (i_ >= s_.size()) fail_at_next("EOF while parsing a string");
    const char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp = decode_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ >= s_.size()) fail_at_next("EOF while parsing a string");
          if (s_[i_] != '\\') fail("lone leading surrogate in hex escape");
          ++i_;
          if (i_ >= s_.size()) fail_at_next("EOF while parsing a string");
          if (s_[i_] != 'u') {
            ++i_;
            fail("unexpected end of hex escape");
          }
          ++i_;
          const unsigned lo = decode_hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + (((cp - 0xD800) << 10) | (lo - 0xDC00));
        }
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        fail("invalid escape");
    }
  }
}

Value Reader::parse_number() {
  const std::size_t start = i_;
  const bool negative = s_[i_] == '-';
  if (negative) ++i_;
  auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  if (i_ >= s_.size()) fail_at_next("EOF while parsing a value");
  if (!digit(i_)) {
    ++i_;
    fail("invalid number");
  }
  bool is_float = false;
  if (s_[i_] == '0') {
    ++i_;
    if (digit(i_)) {
      ++i_;
      fail("invalid number");
    }
  } else {
    while (digit(i_)) ++i_;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    is_float = true;
    ++i_;
    if (!digit(i_)) {
      if (i_ >= s_.size()) fail_at_next("EOF while parsing a value");
      ++i_;
      fail("invalid number");
    }
    while (digit(i_)) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!digit(i_)) {
      if (i_ >= s_.size()) fail_at_next("EOF while parsing a value");
      ++i_;
      fail("invalid number");
    }
    while (digit(i_)) ++i_;
  }
  const std::string_view text = s_.substr(start, i_ - start);
  if (!is_float) {
    const std::string_view digits = negative ? text.substr(1) : text;
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!negative) return Value(u);
      if (u == 0) return Value(-0.0);
      if (u <= static_cast<std::uint64_t>(INT64_MAX) + 1)
        return Value(static_cast<std::int64_t>(0 - u));
    }
  }
  const std::string owned(text);
  char* end = nullptr;
  const double d = std::strtod(owned.c_str(), &end);
  if (!std::isfinite(d)) fail("number out of range");
  return Value(d);
}

std::string Reader::describe_unexpected(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + format_plain_double(v.get<double>()) + "`";
    case Value::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

Value parse(std::string_view text) {
  Reader r(text);
  Value v = r.parse_value();
  r.expect_end();
  return v;
}

studio::Outcome<Value> parse_or_error(std::string_view text) {
  try {
    return studio::Outcome<Value>::success(parse(text));
  } catch (const ParseFailure& f) {
    return studio::Outcome<Value>::failure(f.error().describe());
  }
}

std::optional<Value> try_parse(std::string_view text) {
  auto parsed = parse_or_error(text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed.value());
}

}  // namespace velmora::json
