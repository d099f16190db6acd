#pragma once
// The HUD's routes: dashboard page, status, presets, recording control, capture, webhook.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "source/recorder.hpp"
#include "studio/session.hpp"
#include "ui/http.hpp"

namespace velmora::ui {

class HudRoutes {
 public:
  // `port` is the port actually bound (for the same-origin and Host checks); `render_slots`
  // bounds how many renders and captures run at once, `render_queue` how many more may wait.
  HudRoutes(std::shared_ptr<source::RecorderState> recorder, std::uint16_t port,
            std::size_t render_slots, std::size_t render_queue = 4);

  asio::awaitable<HudResponse> handle(const HudRequest& request);

 private:
  using Handler = asio::awaitable<HudResponse> (HudRoutes::*)(const HudRequest&);
  struct Route {
    std::string_view method;
    std::string_view path;
    bool same_origin_only;  // refused when a browser sends it from another site's page
    Handler handler;
  };
  static const Route kRoutes[];

  asio::awaitable<HudResponse> page(const HudRequest&);
  asio::awaitable<HudResponse> favicon(const HudRequest&);
  asio::awaitable<HudResponse> status(const HudRequest&);
  asio::awaitable<HudResponse> presets(const HudRequest&);
  asio::awaitable<HudResponse> start(const HudRequest&);
  asio::awaitable<HudResponse> click(const HudRequest& request);
  asio::awaitable<HudResponse> stop_and_render(const HudRequest& request);
  asio::awaitable<HudResponse> snapshot(const HudRequest&);
  asio::awaitable<HudResponse> webhook(const HudRequest& request);
  bool same_origin(const std::string& origin) const;

  studio::Session session_;
  std::uint16_t port_;
};

// Whether a Host header names this server by its loopback address or "localhost", with the
// bound port (which may be left out only when it is 80).
bool is_local_host(std::string_view host, std::uint16_t port);

}  // namespace velmora::ui
