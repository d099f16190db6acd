#pragma once
// The six studio tools an MCP client can list and call.
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "capture/recorder.hpp"
#include "json/reader.hpp"

namespace velmora::mcp {

using json::Value;

// Result of "tools/list": a constant catalogue.
const Value& list_tools();

struct ToolOutcome {
  std::optional<Value> result;  // success: {"content":[{"text":…,"type":"text"}]}
  std::string error;            // failure text, sent with code -32603
};

asio::awaitable<ToolOutcome> call_tool(std::shared_ptr<capture::RecorderState> recorder,
                                       std::optional<Value> params);

// x and y with one decimal, ties to even: 50.25 -> "50.2".
std::string format_one_decimal(float v);

}  // namespace velmora::mcp
