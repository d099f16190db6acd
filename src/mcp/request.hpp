#pragma once
// JSON-RPC 2.0 request records and answer envelopes.
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace velmora::mcp {

using json::Value;

struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<Value> id;  // absent and null alike
  std::string method;
  std::optional<Value> params;
  // Whether the message named an id at all; one that does not is a notification.
  bool has_id_member = false;
};

// Decodes one request from an object or a four-element array; throws json::ParseFailure.
JsonRpcRequest decode_request(std::string_view text);

struct ErrorObject {
  long long code;
  std::string message;
};

// One answer: exactly one of result and error is set.
struct JsonRpcResponse {
  Value id;
  std::optional<Value> result;
  std::optional<ErrorObject> error;
  // Members in the order jsonrpc, id, result / error.
  std::string to_line() const;
};
// Answer to a line that could not be read as a request (members in key order).
std::string parse_error_answer(const std::string& description);

}  // namespace velmora::mcp
