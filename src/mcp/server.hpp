#pragma once
// MCP over standard input and output: one JSON-RPC 2.0 message per line.
#include <iosfwd>
#include <memory>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "source/recorder.hpp"
#include "mcp/request.hpp"
#include "studio/session.hpp"

namespace velmora::mcp {

// Serves requests from standard input until it ends.
asio::awaitable<void> run_mcp_server(std::shared_ptr<source::RecorderState> recorder);

// Answers one parsed request.
asio::awaitable<JsonRpcResponse> handle_mcp_request(studio::Session& session,
                                                    const std::string& method,
                                                    std::optional<Value> params, Value id);

// The same loop over any pair of streams; every request works on one session of the recorder.
asio::awaitable<void> serve_lines(std::istream& in, std::ostream& out,
                                  std::shared_ptr<source::RecorderState> recorder);

}  // namespace velmora::mcp
