#pragma once
// The loopback Web HUD: dashboard page and JSON API over HTTP/1.1.
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "capture/recorder.hpp"
#include "runtime/runtime.hpp"
#include "studio/outcome.hpp"

namespace velmora::ui {

// Binds 127.0.0.1:port, prints the start line and serves for ever; returns only a bind error.
asio::awaitable<studio::Status> run_hud_server(runtime::Runtime& runtime, std::uint16_t port,
                                               std::shared_ptr<capture::RecorderState> recorder);

}  // namespace velmora::ui
