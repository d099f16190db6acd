#pragma once
// The six studio tools an MCP client can list and call.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "json/reader.hpp"
#include "studio/outcome.hpp"
#include "studio/session.hpp"

namespace velmora::mcp {

using json::Value;

// Result of "tools/list": a constant catalogue.
const Value& list_tools();

// The tool's answer text, or the failure text sent with code -32603.
asio::awaitable<studio::Outcome<std::string>> call_tool(studio::Session& session, std::optional<Value> params);

// x and y with one decimal, ties to even: 50.25 -> "50.2".
std::string format_one_decimal(float v);

}  // namespace velmora::mcp
