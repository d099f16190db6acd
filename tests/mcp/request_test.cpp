#include "mcp/request.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace velmora::mcp {
namespace {

std::string failure_of(const std::string& text) {
  try {
    (void)decode_request(text);
  } catch (const json::ParseFailure& f) {
    return f.error().describe();
  }
  return "accepted";
}

TEST(JsonRpcRequestDecoding, FailureDescriptions) {
  const std::string depth127 = "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string depth128 = "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":" + std::string(127, '[') + std::string(127, ']') + "}";
  struct Case {
    std::string text;
    std::string description;
  } cases[] = {
      {"{}", "missing field `jsonrpc` at line 1 column 2"},
      {"{\"jsonrpc\":\"2.0\"}", "missing field `method` at line 1 column 17"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\"} x", "trailing characters at line 1 column 32"},
      {"{\"jsonrpc\":\"2.0\"", "EOF while parsing an object at line 1 column 16"},
      {"{\"jsonrpc\" \"2.0\"}", "expected `:` at line 1 column 12"},
      {"{\"jsonrpc\":\"2.0\",}", "trailing comma at line 1 column 18"},
      {"{jsonrpc:1}", "key must be a string at line 1 column 2"},
      {"{\"jsonrpc\":\"2.0\",\"jsonrpc\":\"2.0\"}", "duplicate field `jsonrpc` at line 1 column 26"},
      {"{\"method\":\"a\",\"id\":1,\"id\":2,\"jsonrpc\":\"2.0\"}", "duplicate field `id` at line 1 column 25"},
      {"{\"jsonrpc\":5,\"method\":\"m\"}", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"{\"jsonrpc\":\"2.0\",\"method\":1.5}", "invalid type: floating point `1.5`, expected a string at line 1 column 29"},
      {"{\"jsonrpc\":\"2.0\",\"method\":true}", "invalid type: boolean `true`, expected a string at line 1 column 30"},
      {"{\"jsonrpc\":null,\"method\":\"m\"}", "invalid type: null, expected a string at line 1 column 15"},
      {"{\"jsonrpc\":[1],\"method\":\"m\"}", "invalid type: sequence, expected a string at line 1 column 11"},
      {"{\"jsonrpc\":{},\"method\":\"m\"}", "invalid type: map, expected a string at line 1 column 11"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct JsonRpcRequest at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
      {"null", "invalid type: null, expected struct JsonRpcRequest at line 1 column 4"},
      {"[\"2.0\",1,\"m\"]", "invalid length 3, expected struct JsonRpcRequest with 4 elements at line 1 column 12"},
      {"[]", "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 column 1"},
      {"[\"2.0\",1,\"m\",null,5]", "trailing characters at line 1 column 19"},
      {"[{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"id\":1}]", "invalid type: map, expected a string at line 1 column 1"},
      {depth128, "recursion limit exceeded at line 1 column 166"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.text), c.description) << c.text;
  EXPECT_EQ(failure_of(depth127), "accepted");
}

TEST(JsonRpcRequestDecoding, AcceptedForms) {
  const auto obj = decode_request("{\"extra\":[1,{}],\"jsonrpc\":\"1.0\",\"id\":\"a\",\"method\":\"tools/list\",\"params\":{\"k\":2}}");
  EXPECT_EQ(obj.jsonrpc, "1.0");
  EXPECT_EQ(obj.method, "tools/list");
  EXPECT_EQ(*obj.id, "a");
  EXPECT_EQ((*obj.params)["k"], 2);
  EXPECT_TRUE(obj.has_id_member);

  const auto arr = decode_request("[\"2.0\", 7, \"initialize\", null]");
  EXPECT_EQ(arr.method, "initialize");
  EXPECT_EQ(*arr.id, 7);
  EXPECT_FALSE(arr.params.has_value());

  const auto note = decode_request("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}");
  EXPECT_FALSE(note.has_id_member);
  const auto null_id = decode_request("{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":null}");
  EXPECT_TRUE(null_id.has_id_member);
  EXPECT_FALSE(null_id.id.has_value());
}

TEST(JsonRpcResponse, EnvelopeOrder) {
  JsonRpcResponse ok{json::Value(1), json::Value{{"z", 1}, {"a", 2}}, std::nullopt};
  EXPECT_EQ(ok.to_line(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":2,\"z\":1}}");
  JsonRpcResponse err{json::Value(nullptr), std::nullopt, ErrorObject{-32601, "Method not found"}};
  EXPECT_EQ(err.to_line(), "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}");
  EXPECT_EQ(parse_error_answer("x"), "{\"error\":{\"code\":-32700,\"message\":\"Parse error: x\"},\"id\":null,\"jsonrpc\":\"2.0\"}");
}

}  // namespace
}  // namespace velmora::mcp
