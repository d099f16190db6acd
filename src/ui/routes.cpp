#include "ui/routes.hpp"

#include <filesystem>

#include "json/members.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "ui/dashboard_page.hpp"
#include "ui/hud_defaults.hpp"

namespace velmora::ui {
namespace {

using json::Value;
using theme::CanvasTheme;
using studio::ThemeRule;

// The HUD's defaults. Every output is opened beneath the working directory without following
// any link, since the path text alone cannot see them; the snapshot is always the same file.
const studio::FrontEndRules kHud{
    .render_theme = {ThemeRule::Match::Exact, CanvasTheme::EmeraldGold},
    .snapshot_theme = {ThemeRule::Match::Always, CanvasTheme::CyberNeon},
    .gif_path = "output_demo.gif",
    .snapshot_path = "instant_snapshot.png",
    .halo = [](std::size_t) { return 25.0f; },
    .paths = {.confine_renders = true, .output = {.beneath = std::filesystem::path("."), .refuse_standard_output = false}},
};

constexpr const char* kJson = "application/json";
constexpr const char* kServerError = "500 Internal Server Error";
// The studio gradient as the tab icon, so browsers find one where they look by default.
constexpr const char* kFavicon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
    "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
    "<stop offset=\"0\" stop-color=\"#10b981\"/><stop offset=\"1\" stop-color=\"#e5a93c\"/>"
    "</linearGradient></defs><rect width=\"32\" height=\"32\" rx=\"7\" fill=\"url(#g)\"/></svg>";
constexpr const char* kBusy = "Too many renders are running or waiting; try again shortly";

HudResponse json_answer(const Value& v, std::string status = "200 OK") {
  return HudResponse{std::move(status), kJson, json::to_compact(v)};
}
HudResponse error_answer(const std::string& status, const std::string& message) {
  return json_answer(Value{{"error", message}}, status);
}

// The answer to a render or capture: refused as busy, failed with the export's message, or
// the JSON made from its value.
template <typename T, typename Body>
HudResponse answer_of(const studio::Admitted<T>& done, Body body) {
  if (done.is_busy()) return error_answer("503 Service Unavailable", kBusy);
  const base::Outcome<T>& outcome = done.outcome();
  return outcome.has_value() ? json_answer(body(outcome.value())) : error_answer(kServerError, outcome.error());
}

// A body that is empty or not JSON counts as the empty object.
Value body_json(const std::string& body) { return json::try_parse(body).value_or(Value::object()); }

}  // namespace

bool is_local_host(std::string_view host, std::uint16_t port) {
  std::string lower(host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string port_text = std::to_string(port);
  const std::string_view view(lower);
  for (const std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (!view.starts_with(name)) continue;
    const std::string_view rest = view.substr(name.size());
    if (rest.empty() ? port == 80 : rest.front() == ':' && rest.substr(1) == port_text) return true;
  }
  return false;
}

// Method and path are compared whole and case-sensitively, a query string included.
const HudRoutes::Route HudRoutes::kRoutes[] = {
    {"GET", "/", false, &HudRoutes::page},
    {"GET", "/index.html", false, &HudRoutes::page},
    {"GET", "/favicon.ico", false, &HudRoutes::favicon},
    {"GET", "/api/status", false, &HudRoutes::status},
    {"GET", "/api/presets", false, &HudRoutes::presets},
    {"POST", "/api/record/start", true, &HudRoutes::start},
    {"POST", "/api/record/click", true, &HudRoutes::click},
    {"POST", "/api/record/stop", true, &HudRoutes::stop_and_render},
    {"POST", "/api/capture", true, &HudRoutes::snapshot},
    {"POST", "/api/webhook/render", true, &HudRoutes::webhook},
};

HudRoutes::HudRoutes(std::shared_ptr<source::RecorderState> recorder, std::uint16_t port,
                     std::size_t render_slots, std::size_t render_queue)
    : session_(std::move(recorder), studio::RenderPolicy{render_slots, render_queue}), port_(port) {}

bool HudRoutes::same_origin(const std::string& origin) const {
  const std::string port = std::to_string(port_);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

asio::awaitable<HudResponse> HudRoutes::handle(const HudRequest& req) {
  // A name that another site rebinds to 127.0.0.1 arrives with that site's Host: refusing it
  // keeps foreign pages from reading the API. Clients that send no Host are not browsers.
  if (req.host && !is_local_host(*req.host, port_))
    co_return error_answer("403 Forbidden", "Host not allowed: " + *req.host);
  if (req.method == "OPTIONS") co_return HudResponse{"200 OK", "text/plain", ""};
  for (const Route& route : kRoutes) {
    if (route.method != req.method || route.path != req.path) continue;
    // Another site's page must not drive the studio through the user's browser.
    if (route.same_origin_only && req.origin && !same_origin(*req.origin))
      co_return error_answer("403 Forbidden", "Cross-origin requests are not allowed: " + *req.origin);
    co_return co_await (this->*route.handler)(req);
  }
  co_return HudResponse{"404 Not Found", "text/plain", "Not Found"};
}

asio::awaitable<HudResponse> HudRoutes::page(const HudRequest&) {
  co_return HudResponse{"200 OK", "text/html; charset=utf-8", std::string(dashboard_page())};
}

asio::awaitable<HudResponse> HudRoutes::favicon(const HudRequest&) {
  co_return HudResponse{"200 OK", "image/svg+xml", kFavicon};
}

asio::awaitable<HudResponse> HudRoutes::status(const HudRequest&) {
  co_return json_answer(Value{{"auto_zoom", "Cubic-Bezier Easing active"},
                              {"engine", "DirectX 60FPS Frame Buffer"},
                              {"fps", kStatusFps},
                              {"is_recording", session_.is_recording()},
                              {"port", kStatusHudPort}});
}

asio::awaitable<HudResponse> HudRoutes::presets(const HudRequest&) {
  const studio::Presets presets = studio::Session::presets();
  Value ratios = Value::array(), themes = Value::array();
  for (const auto& r : presets.aspect_ratios) ratios.push_back(r.short_value);
  for (const auto& t : presets.themes) themes.push_back(t.name);
  co_return json_answer(Value{{"aspect_ratios", ratios}, {"themes", themes}});
}

asio::awaitable<HudResponse> HudRoutes::start(const HudRequest&) {
  co_await session_.start();
  co_return json_answer(Value{{"message", "Recording session started"}, {"success", true}});
}

asio::awaitable<HudResponse> HudRoutes::click(const HudRequest& req) {
  const Value b = body_json(req.body);
  const auto at = co_await session_.click(json::number_member(b, "x"), json::number_member(b, "y"));
  co_return json_answer(Value{{"click", {{"x", static_cast<double>(at.x)}, {"y", static_cast<double>(at.y)}}},
                              {"success", true}});
}

asio::awaitable<HudResponse> HudRoutes::stop_and_render(const HudRequest& req) {
  const Value b = body_json(req.body);
  const studio::RenderRequest request =
      kHud.render_request(json::string_member(b, "theme"), json::string_member(b, "output_path"));
  // Refused before the recording is stopped, so nothing is lost.
  if (const auto refusal = kHud.paths.refuse_render(request.path)) co_return error_answer(kServerError, *refusal);
  co_return answer_of(co_await session_.stop_and_render(request), [&](const studio::Rendered& r) {
    return Value{{"bytes", r.bytes}, {"file", request.path}, {"frames", r.frames}, {"success", true}};
  });
}

asio::awaitable<HudResponse> HudRoutes::snapshot(const HudRequest&) {
  const studio::SnapshotRequest request = kHud.snapshot_request(std::nullopt, std::nullopt);
  co_return answer_of(co_await session_.snapshot(request), [&](std::uint64_t bytes) {
    return Value{{"bytes", bytes}, {"file", request.path}, {"success", true}};
  });
}

asio::awaitable<HudResponse> HudRoutes::webhook(const HudRequest& req) {
  co_return json_answer(Value{{"payload", body_json(req.body)}, {"webhook_status", "accepted"}});
}

}  // namespace velmora::ui
