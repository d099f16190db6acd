#include "mcp/server.hpp"

#include <iostream>
#include <string>

#include "base/text.hpp"
#include "mcp/request.hpp"
#include "mcp/tools.hpp"
#include "velmora_version.hpp"

namespace velmora::mcp {

namespace {

// A tool's answer text as the one text item of a "tools/call" result.
Value text_content(std::string text) {
  return Value{{"content", Value::array({Value{{"type", "text"}, {"text", std::move(text)}}})}};
}

}  // namespace

asio::awaitable<JsonRpcResponse> handle_mcp_request(studio::Session& session,
                                                    const std::string& method,
                                                    std::optional<Value> params, Value id) {
  JsonRpcResponse response{std::move(id), std::nullopt, std::nullopt};
  if (method == "initialize") {
    response.result = Value{{"protocolVersion", "2024-11-05"},
                            {"capabilities", {{"tools", Value::object()}}},
                            {"serverInfo", {{"name", "velmora-mcp"}, {"version", kVersion}}}};
  } else if (method == "tools/list") {
    response.result = list_tools();
  } else if (method == "tools/call") {
    base::Outcome<std::string> outcome = co_await call_tool(session, std::move(params));
    if (outcome.has_value()) response.result = text_content(std::move(outcome.value()));
    else response.error = ErrorObject{-32603, outcome.error()};
  } else {
    response.error = ErrorObject{-32601, "Method not found"};
  }
  co_return response;
}

namespace {

// Requests are small; a buffer that an unusually long line has grown beyond this is given
// back rather than kept for the rest of the session.
constexpr std::size_t kRetainedLineCapacity = std::size_t{1} << 20;

bool read_line(std::istream& in, std::string& line) {
  if (line.capacity() > kRetainedLineCapacity) std::string().swap(line);
  return static_cast<bool>(std::getline(in, line));
}

void write_answer(std::ostream& out, const std::string& line) {
  out << line << '\n';
  out.flush();
  out.clear();  // a failed write is dropped; the next request is still served
}
}  // namespace

asio::awaitable<void> serve_lines(std::istream& in, std::ostream& out,
                                  std::shared_ptr<source::RecorderState> recorder) {
  studio::Session session(std::move(recorder));
  std::string line;
  while (read_line(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!base::is_valid_utf8(line)) {
      write_answer(out, parse_error_answer("invalid UTF-8"));
      continue;
    }
    const std::string_view text = base::trim_unicode(line);
    if (text.empty()) continue;
    JsonRpcRequest request;
    try {
      request = decode_request(text);
    } catch (const json::ParseFailure& failure) {
      write_answer(out, parse_error_answer(failure.error().describe()));
      continue;
    }
    const bool notification = !request.has_id_member;
    JsonRpcResponse response = co_await handle_mcp_request(
        session, request.method, std::move(request.params), request.id.value_or(Value(nullptr)));
    // Notifications are handled but never answered.
    if (!notification) write_answer(out, response.to_line());
  }
}

asio::awaitable<void> run_mcp_server(std::shared_ptr<source::RecorderState> recorder) {
  std::ios::sync_with_stdio(false);
  co_await serve_lines(std::cin, std::cout, std::move(recorder));
}

}  // namespace velmora::mcp
