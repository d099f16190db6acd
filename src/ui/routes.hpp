#pragma once
// The HUD's routes: dashboard page, status, presets, recording control, capture, webhook.
#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "capture/recorder.hpp"
#include "runtime/async_mutex.hpp"
#include "ui/http.hpp"

namespace velmora::ui {

class HudRoutes {
 public:
  // `port` is the port actually bound (for the same-origin and Host checks); `render_slots`
  // bounds how many renders and captures run at once, `render_queue` how many more may wait.
  HudRoutes(std::shared_ptr<capture::RecorderState> recorder, std::uint16_t port,
            std::size_t render_slots, std::size_t render_queue = 4);

  asio::awaitable<HudResponse> handle(const HudRequest& request);

 private:
  asio::awaitable<HudResponse> start();
  asio::awaitable<HudResponse> click(const std::string& body);
  asio::awaitable<HudResponse> stop_and_render(const std::string& body);
  asio::awaitable<HudResponse> snapshot();
  bool same_origin(const std::string& origin) const;
  // Takes a place among the renders running or waiting; false when all places are taken.
  bool admit_render();
  void leave_render();
  class RenderPlace;
  std::shared_ptr<runtime::AsyncMutex> lock_for_path(const std::string& path);

  std::shared_ptr<capture::RecorderState> recorder_;
  std::uint16_t port_;
  runtime::AsyncSemaphore render_slots_;
  // Renders and captures let in (running or waiting); one holds no frames until it runs.
  const std::size_t render_places_;
  std::atomic<std::size_t> in_flight_{0};
  std::mutex path_locks_mutex_;
  std::map<std::string, std::weak_ptr<runtime::AsyncMutex>> path_locks_;
};

// Whether a client-supplied output path stays inside the working directory:
// relative, with no root, drive or ".." component.
bool is_contained_relative_path(const std::string& path);

// Whether a Host header names this server by its loopback address or "localhost", with the
// bound port (which may be left out only when it is 80).
bool is_local_host(std::string_view host, std::uint16_t port);

}  // namespace velmora::ui
