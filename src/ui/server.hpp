#pragma once
// The loopback Web HUD: dashboard page and JSON API over HTTP/1.1.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "base/outcome.hpp"
#include "source/recorder.hpp"
#include "runtime/runtime.hpp"

namespace velmora::ui {

struct HudServerOptions {
  // How long a client may take to send its request, and to take the answer.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(10);
  // Connections served at once; 0 sizes it by the descriptor limit.
  std::size_t max_connections = 0;
  // Renders and captures that may wait for a render slot before further ones are refused.
  std::size_t render_queue = 4;
  // Told the port actually bound, once the server listens (useful with port 0).
  std::function<void(std::uint16_t)> on_listening;
};

// Binds 127.0.0.1:port, prints the start line and serves until its task is cancelled
// (nothing else stops it); returns an error only when binding fails.
asio::awaitable<base::Status> run_hud_server(runtime::Runtime& runtime, std::uint16_t port,
                                             std::shared_ptr<source::RecorderState> recorder,
                                             HudServerOptions options = {});

// How many connections to serve at once under a descriptor limit: enough stays free for the
// listener, output files and the runtime's own descriptors.
std::size_t connection_cap(std::uint64_t descriptor_limit);

}  // namespace velmora::ui
