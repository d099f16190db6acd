#include "ui/routes.hpp"

#include <filesystem>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/limits.hpp"
#include "platform/output_file.hpp"
#include "studio/export.hpp"
#include "studio/theme.hpp"
#include "ui/dashboard_page.hpp"
#include "ui/hud_defaults.hpp"

namespace velmora::ui {
namespace {

using json::Value;

constexpr const char* kJson = "application/json";
constexpr float kHudHaloRadius = 25.0f;
constexpr const char* kSnapshotPath = "instant_snapshot.png";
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

// A body that is empty or not JSON counts as the empty object.
Value body_json(const std::string& body) { return json::try_parse(body).value_or(Value::object()); }

double number_member(const Value& body, const char* name, double fallback) {
  if (!body.is_object()) return fallback;
  auto it = body.find(name);
  return it != body.end() && it->is_number() ? it->get<double>() : fallback;
}

std::optional<std::string> string_member(const Value& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The path text alone cannot see links: every HUD output is opened beneath the working
// directory without following any.
platform::OutputOptions inside_working_directory() {
  platform::OutputOptions o;
  o.beneath = std::filesystem::path(".");
  return o;
}

// Renders are GIFs only, so a request cannot replace the user's other files.
bool names_gif_file(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".gif";
}

}  // namespace

bool is_contained_relative_path(const std::string& path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // drive letter
  const std::filesystem::path p(path);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  // Both separators count, so a Windows-style "..\\x" is refused as well.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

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

HudRoutes::HudRoutes(std::shared_ptr<capture::RecorderState> recorder, std::uint16_t port,
                     std::size_t render_slots, std::size_t render_queue)
    : recorder_(std::move(recorder)),
      port_(port),
      render_slots_(render_slots ? render_slots : 1),
      render_places_((render_slots ? render_slots : 1) + render_queue) {}

bool HudRoutes::admit_render() {
  std::size_t current = in_flight_.load();
  do {
    if (current >= render_places_) return false;
  } while (!in_flight_.compare_exchange_weak(current, current + 1));
  return true;
}

void HudRoutes::leave_render() {
  // The last render out returns the frames' memory, which the allocator would otherwise keep.
  if (--in_flight_ == 0) platform::return_free_memory();
}

// Gives the place back when the render or capture is over.
class HudRoutes::RenderPlace {
 public:
  explicit RenderPlace(HudRoutes& routes) : routes_(&routes) {}
  RenderPlace(const RenderPlace&) = delete;
  RenderPlace& operator=(const RenderPlace&) = delete;
  ~RenderPlace() { routes_->leave_render(); }

 private:
  HudRoutes* routes_;
};


bool HudRoutes::same_origin(const std::string& origin) const {
  const std::string port = std::to_string(port_);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

std::shared_ptr<runtime::AsyncMutex> HudRoutes::lock_for_path(const std::string& path) {
  const std::string key = std::filesystem::path(path).lexically_normal().string();
  std::lock_guard guard(path_locks_mutex_);
  for (auto it = path_locks_.begin(); it != path_locks_.end();)
    it = it->second.expired() ? path_locks_.erase(it) : std::next(it);
  auto& slot = path_locks_[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<runtime::AsyncMutex>();
    slot = lock;
  }
  return lock;
}

asio::awaitable<HudResponse> HudRoutes::handle(const HudRequest& req) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  // A name that another site rebinds to 127.0.0.1 arrives with that site's Host: refusing it
  // keeps foreign pages from reading the API. Clients that send no Host are not browsers.
  if (req.host && !is_local_host(*req.host, port_))
    co_return error_answer("403 Forbidden", "Host not allowed: " + *req.host);
  if (m == "OPTIONS") co_return HudResponse{"200 OK", "text/plain", ""};
  if (m == "GET") {
    if (p == "/" || p == "/index.html")
      co_return HudResponse{"200 OK", "text/html; charset=utf-8", std::string(dashboard_page())};
    if (p == "/favicon.ico") co_return HudResponse{"200 OK", "image/svg+xml", kFavicon};
    if (p == "/api/status")
      co_return json_answer(Value{{"auto_zoom", "Cubic-Bezier Easing active"},
                                  {"engine", "DirectX 60FPS Frame Buffer"},
                                  {"fps", kStatusFps},
                                  {"is_recording", recorder_->is_recording()},
                                  {"port", kStatusHudPort}});
    if (p == "/api/presets") {
      Value ratios = Value::array(), themes = Value::array();
      for (const auto& r : studio::kAspectRatios) ratios.push_back(r.short_value);
      for (const auto& t : studio::kThemes) themes.push_back(t.name);
      co_return json_answer(Value{{"aspect_ratios", ratios}, {"themes", themes}});
    }
  }
  if (m == "POST") {
    const bool known = p == "/api/record/start" || p == "/api/record/click" ||
                       p == "/api/record/stop" || p == "/api/capture" || p == "/api/webhook/render";
    // Another site's page must not drive the studio through the user's browser.
    if (known && req.origin && !same_origin(*req.origin))
      co_return error_answer("403 Forbidden", "Cross-origin requests are not allowed: " + *req.origin);
    if (p == "/api/record/start") co_return co_await start();
    if (p == "/api/record/click") co_return co_await click(req.body);
    if (p == "/api/record/stop") co_return co_await stop_and_render(req.body);
    if (p == "/api/capture") co_return co_await snapshot();
    if (p == "/api/webhook/render")
      co_return json_answer(Value{{"payload", body_json(req.body)}, {"webhook_status", "accepted"}});
  }
  co_return HudResponse{"404 Not Found", "text/plain", "Not Found"};
}

asio::awaitable<HudResponse> HudRoutes::start() {
  co_await recorder_->start_recording();
  co_return json_answer(Value{{"message", "Recording session started"}, {"success", true}});
}

asio::awaitable<HudResponse> HudRoutes::click(const std::string& body) {
  const Value b = body_json(body);
  const auto x = static_cast<float>(number_member(b, "x", 640.0));
  const auto y = static_cast<float>(number_member(b, "y", 360.0));
  co_await recorder_->register_click(x, y);
  co_return json_answer(Value{{"click", {{"x", static_cast<double>(x)}, {"y", static_cast<double>(y)}}},
                              {"success", true}});
}

asio::awaitable<HudResponse> HudRoutes::stop_and_render(const std::string& body) {
  const Value b = body_json(body);
  const auto theme_text = string_member(b, "theme");
  const studio::CanvasTheme theme = studio::theme_from_exact_name(
      theme_text ? std::optional<std::string_view>(*theme_text) : std::nullopt,
      studio::CanvasTheme::EmeraldGold);
  const std::string path = string_member(b, "output_path").value_or("output_demo.gif");
  // Refused before the recording is stopped, so nothing is lost.
  if (!is_contained_relative_path(path))
    co_return error_answer("500 Internal Server Error",
                           "Output path must be a relative path inside the working directory: " + path);
  if (!names_gif_file(path))
    co_return error_answer("500 Internal Server Error", "Output path must name a .gif file: " + path);

  // A place, the path and a render slot come before the stop: stopping builds the frames, so
  // a waiting render holds none, and a refused one leaves the recording running.
  if (!admit_render()) co_return error_answer("503 Service Unavailable", kBusy);
  RenderPlace place(*this);
  auto path_lock = lock_for_path(path);
  auto path_guard = co_await path_lock->scoped_lock();
  auto slot = co_await runtime::acquire_guard(render_slots_);
  const capture::RecordingResult recording = co_await recorder_->stop_recording();
  const auto written = studio::render_recording(
      recording, theme, [](std::size_t) { return kHudHaloRadius; }, path, inside_working_directory());
  if (!written.ok()) co_return error_answer("500 Internal Server Error", written.error());
  co_return json_answer(Value{{"bytes", written.value()},
                              {"file", path},
                              {"frames", recording.frame_count},
                              {"success", true}});
}

asio::awaitable<HudResponse> HudRoutes::snapshot() {
  if (!admit_render()) co_return error_answer("503 Service Unavailable", kBusy);
  RenderPlace place(*this);
  auto path_lock = lock_for_path(kSnapshotPath);
  auto path_guard = co_await path_lock->scoped_lock();
  auto slot = co_await runtime::acquire_guard(render_slots_);
  const auto written = studio::render_snapshot(studio::CanvasTheme::CyberNeon, kSnapshotPath,
                                               inside_working_directory());
  if (!written.ok()) co_return error_answer("500 Internal Server Error", written.error());
  co_return json_answer(Value{{"bytes", written.value()}, {"file", kSnapshotPath}, {"success", true}});
}

}  // namespace velmora::ui
