// The JSON-RPC request decoder on arbitrary bytes: it either throws ParseFailure or yields a
// request that agrees with the plain reader's view of the same text; an answer built from the
// decoded id frames as one JSON line that carries that id back.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz_support.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/request.hpp"

using namespace velmora;

namespace {

json::Value parse_or_report(const std::string& text, const char* what) {
  try {
    return json::parse(text);
  } catch (const json::ParseFailure& f) {
    fuzz::report(__FILE__, __LINE__, what, f.error().describe() + " in " + text);
  }
}

// An absent member and a null one read alike.
bool matches(const std::optional<json::Value>& decoded, const json::Value* member) {
  if (!member || member->is_null()) return !decoded.has_value();
  return decoded.has_value() && fuzz::same_value(*decoded, *member);
}

void check_against_reader(const mcp::JsonRpcRequest& req, std::string_view text) {
  json::Value v;
  try {
    v = json::parse(text);
  } catch (const json::ParseFailure& f) {
    fuzz::report(__FILE__, __LINE__, "decoded text is JSON", f.error().describe());
  }
  const auto member = [&](const char* name) -> const json::Value* {
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  };
  if (v.is_object()) {
    FUZZ_CHECK(v.at("jsonrpc") == req.jsonrpc, req.jsonrpc);
    FUZZ_CHECK(v.at("method") == req.method, req.method);
    FUZZ_CHECK(req.has_id_member == v.contains("id"), "");
    FUZZ_CHECK(matches(req.id, member("id")), "id");
    FUZZ_CHECK(matches(req.params, member("params")), "params");
  } else {
    FUZZ_CHECK(v.is_array() && v.size() == 4, json::to_compact(v));
    FUZZ_CHECK(v[0] == req.jsonrpc && v[2] == req.method && req.has_id_member, json::to_compact(v));
    FUZZ_CHECK(matches(req.id, &v[1]) && matches(req.params, &v[3]), json::to_compact(v));
  }
}

void check_answers(const mcp::JsonRpcRequest& req) {
  const json::Value id = req.id.value_or(json::Value(nullptr));
  mcp::JsonRpcResponse ok{id, req.params.value_or(json::Value::object()), std::nullopt};
  const std::string line = ok.to_line();
  FUZZ_CHECK(line.find('\n') == std::string::npos, line);
  const json::Value answer = parse_or_report(line, "result answer is JSON");
  FUZZ_CHECK(answer.size() == 3 && answer.at("jsonrpc") == "2.0", line);
  FUZZ_CHECK(fuzz::same_value(answer.at("id"), id), line);
  FUZZ_CHECK(fuzz::same_value(answer.at("result"), *ok.result), line);

  mcp::JsonRpcResponse failed{id, std::nullopt, mcp::ErrorObject{-32601, "Method not found: " + req.method}};
  const std::string error_line = failed.to_line();
  const json::Value error_answer = parse_or_report(error_line, "error answer is JSON");
  FUZZ_CHECK(fuzz::same_value(error_answer.at("id"), id), error_line);
  FUZZ_CHECK(error_answer.at("error").at("message") == failed.error->message, error_line);
  FUZZ_CHECK(!error_answer.contains("result"), error_line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  mcp::JsonRpcRequest req;
  try {
    req = mcp::decode_request(text);
  } catch (const json::ParseFailure& f) {
    FUZZ_CHECK(!f.error().reason.empty(), "");
    // The answer to an unreadable line must itself be readable.
    parse_or_report(mcp::parse_error_answer(f.error().describe()), "parse error answer is JSON");
    return 0;
  } catch (const std::exception& e) {
    fuzz::report(__FILE__, __LINE__, "decode_request throws only ParseFailure", e.what());
  }
  check_against_reader(req, text);
  check_answers(req);
  return 0;
}
