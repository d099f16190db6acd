#pragma once
// The HUD's routes: dashboard page, status, presets, recording control, capture, webhook.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "capture/recorder.hpp"
#include "runtime/async_mutex.hpp"
#include "ui/http.hpp"

namespace velmora::ui {

class HudRoutes {
 public:
  // `port` is the port actually bound (for the same-origin check); `render_slots` bounds how
  // many renders and captures run at once.
  HudRoutes(std::shared_ptr<capture::RecorderState> recorder, std::uint16_t port,
            std::size_t render_slots);

  asio::awaitable<HudResponse> handle(const HudRequest& request);

 private:
  asio::awaitable<HudResponse> start();
  asio::awaitable<HudResponse> click(const std::string& body);
  asio::awaitable<HudResponse> stop_and_render(const std::string& body);
  asio::awaitable<HudResponse> snapshot();
  bool same_origin(const std::string& origin) const;
  std::shared_ptr<runtime::AsyncMutex> lock_for_path(const std::string& path);

  std::shared_ptr<capture::RecorderState> recorder_;
  std::uint16_t port_;
  runtime::AsyncSemaphore render_slots_;
  std::mutex path_locks_mutex_;
  std::map<std::string, std::weak_ptr<runtime::AsyncMutex>> path_locks_;
};

// Whether a client-supplied output path stays inside the working directory:
// relative, with no root, drive or ".." component.
bool is_contained_relative_path(const std::string& path);

}  // namespace velmora::ui
