#include "mcp/request.hpp"

#include "json/writer.hpp"

namespace velmora::mcp {
namespace {

using json::Reader;

std::string read_string_member(Reader& r) {
  const auto c = r.peek_after_whitespace();
  if (c == '"') {
    r.eat();
    return r.parse_string_body();
  }
  if (c == '[') r.fail("invalid type: sequence, expected a string");
  if (c == '{') r.fail("invalid type: map, expected a string");
  const Value v = r.parse_value();
  r.fail("invalid type: " + Reader::describe_unexpected(v) + ", expected a string");
}

std::optional<Value> read_optional_member(Reader& r) {
  Value v = r.parse_value();
  if (v.is_null()) return std::nullopt;
  return v;
}

JsonRpcRequest decode_object(Reader& r) {
  JsonRpcRequest req;
  bool seen_jsonrpc = false, seen_method = false, seen_params = false;
  bool first = true;
  while (r.next_item('}', first)) {
    const std::string key = r.parse_key();
    auto check_duplicate = [&](bool& seen) {
      if (seen) r.fail("duplicate field `" + key + "`");
      seen = true;
    };
    if (key == "jsonrpc") {
      check_duplicate(seen_jsonrpc);
      r.expect_colon();
      req.jsonrpc = read_string_member(r);
    } else if (key == "method") {
      check_duplicate(seen_method);
      r.expect_colon();
      req.method = read_string_member(r);
    } else if (key == "id") {
      check_duplicate(req.has_id_member);
      r.expect_colon();
      req.id = read_optional_member(r);
    } else if (key == "params") {
      check_duplicate(seen_params);
      r.expect_colon();
      req.params = read_optional_member(r);
    } else {
      r.expect_colon();
      (void)r.parse_value();
    }
  }
  r.eat();
  if (!seen_jsonrpc) r.fail("missing field `jsonrpc`");
  if (!seen_method) r.fail("missing field `method`");
  return req;
}

// The positional form: jsonrpc, id, method, params.
JsonRpcRequest decode_array(Reader& r) {
  JsonRpcRequest req;
  req.has_id_member = true;
  bool first = true;
  int index = 0;
  while (r.next_item(']', first)) {
    switch (index++) {
      case 0: req.jsonrpc = read_string_member(r); break;
      case 1: req.id = read_optional_member(r); break;
      case 2: req.method = read_string_member(r); break;
      case 3: req.params = read_optional_member(r); break;
      default: r.fail_at_next("trailing characters");
    }
  }
  if (index < 4)
    r.fail("invalid length " + std::to_string(index) + ", expected struct JsonRpcRequest with 4 elements");
  r.eat();
  return req;
}

}  // namespace

JsonRpcRequest decode_request(std::string_view text) {
  Reader r(text);
  const auto c = r.peek_after_whitespace();
  JsonRpcRequest req;
  if (c == '{' || c == '[') {
    r.enter();
    r.eat();
    req = *c == '{' ? decode_object(r) : decode_array(r);
    r.leave();
  } else {
    const Value v = r.parse_value();
    r.fail("invalid type: " + Reader::describe_unexpected(v) + ", expected struct JsonRpcRequest");
  }
  r.expect_end();
  return req;
}

std::string JsonRpcResponse::to_line() const {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  json::append_compact(out, id);
  if (error) {
    out += ",\"error\":";
    json::append_compact(out, Value{{"code", error->code}, {"message", error->message}});
  } else {
    out += ",\"result\":";
    json::append_compact(out, result.value_or(Value(nullptr)));
  }
  out += '}';
  return out;
}

std::string parse_error_answer(const std::string& description) {
  return json::to_compact(Value{{"error", {{"code", -32700}, {"message", "Parse error: " + description}}},
                                {"id", nullptr},
                                {"jsonrpc", "2.0"}});
}

}  // namespace velmora::mcp
