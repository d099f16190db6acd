#pragma once
// A strict RFC 8259 reader into nlohmann values, with descriptive failure texts that name
// the line and column where reading stopped. Objects keep their members in key byte order;
// integers stay 64-bit integers where they fit; nesting is limited to 127 levels.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "studio/outcome.hpp"

namespace velmora::json {

using Value = nlohmann::json;

struct ParseError {
  std::string reason;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string describe() const;  // "<reason> at line L column C"
};

class ParseFailure : public std::exception {
 public:
  explicit ParseFailure(ParseError e) : error_(std::move(e)) {}
  const ParseError& error() const { return error_; }
  const char* what() const noexcept override { return error_.reason.c_str(); }

 private:
  ParseError error_;
};

// Low-level cursor, exposed so record decoders can walk a top-level value member by member.
// Every failure throws ParseFailure.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Skips JSON white space and returns the next byte without consuming it.
  std::optional<unsigned char> peek_after_whitespace();
  void eat() { ++i_; }
  Value parse_value();
  std::string parse_string_body();  // after the opening quote has been eaten
  // Errors positioned at the last consumed byte, or at the next one.
  [[noreturn]] void fail(std::string reason) const;
  [[noreturn]] void fail_at_next(std::string reason) const;
  // Enters and leaves one nesting level (arrays and objects).
  void enter();
  void leave() { ++remaining_depth_; }
  void expect_colon();
  // Moves to the next element or member of the open array (close = ']') or object ('}'),
  // past a separating comma. False when the closing bracket is next; it is not consumed.
  bool next_item(char close, bool& first);
  // A member's key, at the cursor.
  std::string parse_key();
  void expect_end();  // trailing characters check

  // Descriptions of a value for "invalid type" messages: `integer \`5\``, `string "a"`, …
  static std::string describe_unexpected(const Value& v);

 private:
  Value parse_array();
  Value parse_object();
  Value parse_number();
  void parse_ident(std::string_view rest);
  unsigned decode_hex4();
  ParseError error_at(std::size_t consumed, std::string reason) const;

  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = 128;
};

// Parses one whole text; throws ParseFailure.
Value parse(std::string_view text);
// The same without throwing: the value, or the failure's description
// ("<reason> at line L column C").
studio::Outcome<Value> parse_or_error(std::string_view text);
// The same when the reason does not matter.
std::optional<Value> try_parse(std::string_view text);

}  // namespace velmora::json
